// The few things the command-line tool needs from the operating system
// beyond the library: whether standard error is a terminal, the interrupt
// key, and a hint for a failed open. One file per platform
// (console_posix.cpp, console_win32.cpp).
#pragma once

#include <atomic>
#include <string>

namespace tolvex::cli::console {

bool stderr_is_terminal();

// Makes Ctrl-C (SIGINT, the console's Ctrl-C and Ctrl-Break) set `flag`
// instead of ending the process, so that a wait can reset the device first.
void catch_interrupt(std::atomic<bool>* flag);

// Advice for an open that failed with the OS error `os_error` (as
// tolvex_last_open_error gives it), "" when there is none. `hid` when the
// port was the HID reader.
std::string open_hint(int os_error, bool hid);

} // namespace tolvex::cli::console
