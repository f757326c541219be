// Signals that would end the process as a request to stop: the handler only
// records the signal; the capture polls it between short waits and shuts
// down cleanly (live stopped, camera closed, SDK released, no temporary
// file left).
#pragma once

namespace morvax_capture {

// Installs the handlers for every catchable signal whose default is to end
// the process (HUP, INT, QUIT, TERM, USR1, ALRM, ... and the real-time
// ones), again and again: a second signal changes nothing but the record.
// A file size limit and a closed output pipe become write errors instead
// of signals that end the process.
void install_interrupt_handlers();

// The first signal received, 0 while there was none.
int interrupt_signal();

}  // namespace morvax_capture
