/*
 * Runs one program in a child process and turns the runner's result into a MeasuredRun, adding the
 * allocation counts read back from a file when a counter library is given.
 */
#include "measured_run.h"

#include <fstream>
#include <stdexcept>

#include "process_runner.h"

namespace morvax_measure {

MeasuredRun run_measured(const std::string &program, const RunOptions &options) {
  std::filesystem::create_directories(options.work);
  const auto counts_path = options.work / "alloc_counts.txt";
  // A file left by an earlier run in the same folder would otherwise pass for this run's counts.
  std::filesystem::remove(counts_path);

  morvax_test::ProcessRequest request;
  request.program = program;
  request.set_env.insert(options.environment.begin(), options.environment.end());
  if (!options.counter_library.empty()) {
    request.set_env["LD_PRELOAD"] = options.counter_library;
    request.set_env["MORVAX_ALLOC_COUNTS"] = counts_path.string();
  }
  const morvax_test::ProcessResult result = morvax_test::run_process(request);

  MeasuredRun run;
  run.exited = result.term_signal == 0 && !result.timed_out;
  run.exit_status = result.exit_code;
  run.signal = result.term_signal;
  run.peak_rss_kib = result.max_rss_kib;
  run.standard_output = result.out;
  run.standard_error = result.err;
  if (!options.counter_library.empty()) {
    std::ifstream counts(counts_path);
    std::string name;
    unsigned long value = 0;
    while (counts >> name >> value) run.counts[name] = value;
    // A file that was never written reads as no entries, so it ends here too.
    if (run.counts.size() != 4)
      throw std::runtime_error("the allocation counter wrote no counts for " + program);
  }
  return run;
}

}  // namespace morvax_measure
