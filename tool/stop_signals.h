// The signals that ask a command-line program to stop: Ctrl-C (SIGINT; on
// Windows the console's Ctrl-C and Ctrl-Break) and SIGTERM, and for a
// server that outlives its terminal SIGHUP. Caught, so that the program can
// finish what it holds first (reset the device, remove its links, unplug).
// One file per platform (stop_signals_posix.cpp, stop_signals_win32.cpp).
#pragma once

#include <atomic>

namespace tolvex::tool {

enum class HangUp { ends_program, stops };

// Makes the stop signals set `flag` and call `hook` (when not null) instead
// of ending the process. `hook` runs inside the signal handler (on Windows
// on the console's handler thread): it may only do what is safe there, such
// as storing to an atomic or writing to a pipe. With HangUp::stops, SIGHUP
// is one of them (where there is one). A parent may have left the signals
// blocked, which the mask keeps across exec: they are unblocked.
void catch_stop_signals(std::atomic<bool>* flag, void (*hook)() = nullptr,
                        HangUp hang_up = HangUp::ends_program);

// The exit code for the signal that set the flag: 130 for an interrupt
// (also before any), 143 for SIGTERM, 129 for SIGHUP.
int stop_exit_code();

} // namespace tolvex::tool
