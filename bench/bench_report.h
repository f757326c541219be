// Runs the registered Google Benchmark cases, then prints each configured
// pair side by side (as an indented Markdown block between its section's
// markers): the baseline's and the measured case's time per
// iteration and their ratio, taking the best repetition of each (the least
// disturbed by the rest of the machine).
#pragma once

#include <string>
#include <vector>

namespace morvax_bench {

struct Pair {
  std::string label;     // what the row compares
  std::string baseline;  // benchmark name of the reference
  std::string measured;  // benchmark name of the case measured against it
};

struct Table {
  // The section of BENCHMARKS.md the table is written into (printed between
  // "<!-- bench:ID begin -->" and "<!-- bench:ID end -->", which
  // run-benchmarks.sh splices into it); empty: printed only.
  std::string id;
  std::string title;
  std::string baseline_heading;
  std::string measured_heading;
  std::vector<Pair> rows;
  // Name of a benchmark that runs `cycles_per_iteration` dependent one-cycle
  // instructions per iteration, to show differences in cycles; empty: none.
  std::string cycle_reference;
  double cycles_per_iteration = 0;
  // Times are shown per `unit`, an iteration being `units_per_iteration`
  // of them (e.g. 100 frames per run).
  std::string unit = "iteration";
  double units_per_iteration = 1;
  // The cases measure the CPU time of every thread of the process
  // (->MeasureProcessCPUTime()), not the calling thread's alone.
  bool all_threads = false;
};

// Initialises Google Benchmark with the command line, runs the benchmarks and
// prints the tables.  Returns the process's exit status: non-zero if a
// benchmark of a table did not run or reported an error.
int run(int argc, char **argv, const std::vector<Table> &tables);

}  // namespace morvax_bench
