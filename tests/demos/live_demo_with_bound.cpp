// live_demo's body with the bound on frames that stop arriving given in whole
// seconds as the one argument: the rows that reach the bound wait for it
// without waiting 10 s each.
#include <cstdlib>

#include "demo_programs.h"

int main(int argc, char **argv) {
  if (argc != 2 || std::atoi(argv[1]) <= 0) return 2;
  morvax_demo::LiveDemoTiming timing;
  timing.no_frame_bound = std::chrono::seconds(std::atoi(argv[1]));
  return morvax_demo::run_live_demo(timing);
}
