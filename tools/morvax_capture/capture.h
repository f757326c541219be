// The capture itself: bring the camera up through morvax_wrapper, take the
// frames, write them, bring it down.
#pragma once

#include <ostream>

#include "options.h"

namespace morvax_capture {

// Exit statuses.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1;  // camera or file, or frames not kept
inline constexpr int exit_usage = 2;    // bad command line
// Interrupted by a signal: 128 + its number (130 SIGINT, 143 SIGTERM).
inline constexpr int exit_interrupted_base = 128;

// Runs a checked command line: one line per file written on `out`, faults
// on `err`, a progress line on `err` when `progress` is set (a terminal).
// SIGINT and SIGTERM (see interrupt.h) stop it cleanly.
int run_capture(const Options &options, std::ostream &out, std::ostream &err, bool progress);

}  // namespace morvax_capture
