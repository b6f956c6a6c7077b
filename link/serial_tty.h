// The few terminal operations that POSIX leaves to each system, used by
// serial_port_posix.cpp. One implementation per system family:
// serial_tty_linux.cpp (termios2 and the exclusive-mode query) and
// serial_tty_posix.cpp (the BSDs and macOS, whose speed values are the rates
// themselves).
#pragma once

#include <cstdint>

namespace tolvex::serial_port::tty {

// Sets both directions of the open terminal `fd` to `baud` bits per second,
// a rate that termios has no B-constant for, keeping every other setting.
// true when the driver took the rate (its reported rate within 3 % of the
// request, the tolerance of an 8N1 line); false with errno set otherwise.
bool set_other_speed(int fd, uint32_t baud);

// true when another opener has put the terminal in exclusive mode. A
// privileged process is let through such a terminal's exclusive mode, so
// the open checks it itself; false where the system cannot tell.
bool held_exclusively(int fd);

} // namespace tolvex::serial_port::tty
