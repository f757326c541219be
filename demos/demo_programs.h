// The two programs' bodies, as functions: each program's main calls its own,
// and test drivers run them in-process or with a bound of their own.
#pragma once

#include <chrono>

namespace morvax_demo {

// single_frame_demo's run; returns the program's exit status.
int run_single_frame_demo();

// How live_demo waits for frames that stop arriving.
struct LiveDemoTiming {
  // The loop stops once no new frame has come for this long.
  std::chrono::seconds no_frame_bound{10};
  // The clock the bound is measured on.
  std::chrono::steady_clock::time_point (*now)() = &std::chrono::steady_clock::now;
};

// live_demo's run; returns the program's exit status.
int run_live_demo(const LiveDemoTiming &timing = {});

}  // namespace morvax_demo
