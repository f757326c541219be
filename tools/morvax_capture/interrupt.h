// SIGINT and SIGTERM as a request to stop: the handler only records the
// signal; the capture polls it between short waits and shuts down cleanly.
#pragma once

namespace morvax_capture {

// Installs the handlers (again and again: a second signal changes
// nothing but the record). Also makes a file size limit and a closed
// output pipe write errors instead of signals that end the process.
void install_interrupt_handlers();

// The first signal received, 0 while there was none.
int interrupt_signal();

// "SIGINT", "SIGTERM", or the number.
const char *signal_name(int signal);

}  // namespace morvax_capture
