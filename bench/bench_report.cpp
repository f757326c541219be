/*
 * Runs the registered benchmarks through a console reporter that also records each repetition,
 * then prints comparison tables from the fastest ones. run() drives it: while the benchmarks run,
 * the library hands results to Collector, which files times and errors by benchmark name; the
 * tables are printed only afterwards. Names in a Table must equal the keys Collector builds, or
 * their rows show as not run.
 */
#include "bench_report.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include <unistd.h>

namespace morvax_bench {
namespace {

// Keeps every repetition's CPU time per iteration, in nanoseconds.
class Collector : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal, so redirected output holds no escape codes.
  Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    // The console shows the statistics of repeated cases, not every
    // repetition; the tables below use the repetitions themselves.
    std::vector<Run> shown;
    for (const auto &run : runs)
      if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) shown.push_back(run);
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    for (const auto &run : runs) {
      // Aggregates such as the mean or standard deviation are left out, so they can't be taken for
      // a measured time.
      if (run.run_type != Run::RT_Iteration) continue;
      // The key is the function name and its arguments, such as "BM_X/64", without suffixes like
      // the repetition count, so that all repetitions gather under one name. Cases that differ
      // only in such a suffix share a key.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      if (run.error_occurred) {
        failed_[name] = run.error_message;
        continue;
      }
      // The adjusted time is per iteration in the run's own unit, and the multiplier is that
      // unit's count per second: 2.5 ms gives 2.5 / 1e3 * 1e9 = 2,500,000 ns.
      const double ns =
          run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      times_[name].push_back(ns);
    }
  }

  // Leaves ns and count untouched when it returns false; run() relies on this for its zero
  // defaults.
  bool best(const std::string &name, double &ns, std::size_t &count) const {
    const auto found = times_.find(name);
    if (found == times_.end() || found->second.empty()) return false;
    ns = *std::min_element(found->second.begin(), found->second.end());
    count = found->second.size();
    return true;
  }

  const std::map<std::string, std::string> &failed() const { return failed_; }

 private:
  std::map<std::string, std::vector<double>> times_;
  std::map<std::string, std::string> failed_;
};

// Picks the unit by size, so 1500 becomes "1.500 us". The value must not be negative, or it would
// be shown in ns whatever its size; callers add the sign themselves.
std::string format_time(double ns) {
  char text[32];
  if (ns < 1e3)
    std::snprintf(text, sizeof text, "%.3f ns", ns);
  else if (ns < 1e6)
    std::snprintf(text, sizeof text, "%.3f us", ns / 1e3);
  else
    std::snprintf(text, sizeof text, "%.3f ms", ns / 1e6);
  return text;
}

}  // namespace

int run(int argc, char **argv, const std::vector<Table> &tables) {
  // Removes the flags it knows from argv, so what is left for the next check is unrecognised.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  int status = 0;
  for (const auto &[name, message] : collector.failed()) {
    std::printf("error: %s: %s\n", name.c_str(), message.c_str());
    status = 1;
  }
  for (const auto &table : tables) {
    double ns_per_cycle = 0;
    std::size_t count = 0;
    // ns_per_cycle stays 0 without a usable reference, and the cycle figures are then left out
    // below. A reference taking 250 ns for 1000 cycles gives 0.25 ns per cycle.
    if (!table.cycle_reference.empty() && table.cycles_per_iteration > 0 &&
        collector.best(table.cycle_reference, ns_per_cycle, count))
      ns_per_cycle /= table.cycles_per_iteration;

    // An indented block: Markdown shows it as written.
    if (!table.id.empty()) std::printf("\n<!-- bench:%s begin -->", table.id.c_str());
    std::printf("\n    %s\n", table.title.c_str());
    const char *clock = table.all_threads ? "CPU time of all threads" : "CPU time";
    if (ns_per_cycle > 0)
      std::printf("    (%s per %s, best repetition; one cycle = %.3f ns here)\n", clock,
                  table.unit.c_str(), ns_per_cycle);
    else
      std::printf("    (%s per %s, best repetition)\n", clock, table.unit.c_str());
    std::printf("      %-44s %14s %14s %8s  %s\n", "", table.baseline_heading.c_str(),
                table.measured_heading.c_str(), "ratio", "difference");
    for (const auto &row : table.rows) {
      double base = 0, measured = 0;
      std::size_t n_base = 0, n_measured = 0;
      if (!collector.best(row.baseline, base, n_base) ||
          !collector.best(row.measured, measured, n_measured)) {
        std::printf("      %-44s (not run)\n", row.label.c_str());
        continue;
      }
      // Turns time per iteration into time per unit: 5 ms for 100 frames becomes 50 us per frame.
      // The divisor must not be zero.
      base /= table.units_per_iteration;
      measured /= table.units_per_iteration;
      const double diff = measured - base;
      std::string difference = (diff < 0 ? "-" : "+") + format_time(diff < 0 ? -diff : diff);
      if (ns_per_cycle > 0) {
        char cycles[32];
        // With 0.25 ns per cycle, a difference of +0.5 ns reads "(+2.00 cycles)".
        std::snprintf(cycles, sizeof cycles, " (%+.2f cycles)", diff / ns_per_cycle);
        difference += cycles;
      }
      std::printf("      %-44s %14s %14s %8.3f  %s\n", row.label.c_str(), format_time(base).c_str(),
                  format_time(measured).c_str(), measured / base, difference.c_str());
    }
    if (!table.id.empty()) std::printf("<!-- bench:%s end -->\n", table.id.c_str());
  }
  return status;
}

}  // namespace morvax_bench
