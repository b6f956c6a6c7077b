// The operating-system seam that lists serial ports: one implementation per
// platform (port_list_linux.cpp: sysfs and /dev/serial/by-id;
// port_list_win32.cpp: SetupAPI's Ports class, then the registry's
// SERIALCOMM map and the DOS device names; port_list_none.cpp for other
// systems: no ports). Listing opens no port.
#pragma once

#include "tolvex.h"

namespace tolvex::port_list {

// Calls `found` once per serial port, in the platform's order, with the
// entry filled (kind TOLVEX_DEVICE_SERIAL; ids -1 when not known; strings
// NUL-terminated). The entry's id is the platform's own lasting name for
// the port, "" when it has none: the /dev/serial/by-id path on Linux,
// "instance:" and the device instance id on Windows (the listing puts a USB
// serial number before it). Returns false when the platform's list cannot be
// read at all; the ports found before stand.
using Found = void (*)(void* context, const tolvex_device_entry& port);
bool list(Found found, void* context);

// Linux only: the folders the walk reads, for tests that build a tree of
// their own ("/sys" and "/dev" by default). Ignored elsewhere.
void set_roots(const char* sys_root, const char* dev_root);

} // namespace tolvex::port_list
