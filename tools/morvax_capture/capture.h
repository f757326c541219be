// The capture itself: bring the camera up through morvax_wrapper, take the
// frames, write them, bring it down.
#pragma once

#include <ostream>

#include "options.h"

namespace morvax_capture {

// Exit statuses.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;  // camera or file
inline constexpr int exit_usage = 2;    // bad command line

// Runs a checked command line: one line per file written on `out`, faults
// on `err`, a progress bar on `err` when `progress` is set.
int run_capture(const Options &options, std::ostream &out, std::ostream &err, bool progress);

}  // namespace morvax_capture
