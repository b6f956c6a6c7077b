// One message of the Linux uevent netlink socket as a notice of the device
// watch (watch_os.h). Portable, so that every build tests it and a fuzzer
// can feed it; watch_os_linux.cpp is its one user in the library.
//
// Two senders share the socket's format: the kernel ("ACTION@DEVPATH", a
// NUL, then "KEY=VALUE" strings each ended by a NUL) and udev, which sends
// the same device's properties once its rules have run, behind a binary
// header that begins "libudev" and gives where the properties lie.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/watch_os.h"

namespace tolvex::watch_os {

// Fills *out from `message` (`length` bytes, not NUL-terminated) and returns
// true for a notice the watch wants:
//  - SUBSYSTEM=hidraw whose HID device (the DEVPATH folder above
//    "hidraw/hidrawN", named "BUS:VENDOR:PRODUCT.INSTANCE" in hexadecimal)
//    has the given ids: kind HID, node "/dev/hidrawN";
//  - SUBSYSTEM=tty under a USB bus (a "usbN" folder in DEVPATH): kind
//    serial, node "/dev/" and the tty's name;
// with ACTION add (arrived) or remove (left); move gives unknown with no
// node (the device was renamed: look at all). Anything else, and any message
// that is cut short or malformed, gives false with *out untouched.
bool parse_uevent(const char* message, size_t length, uint16_t vendor_id, uint16_t product_id,
                  Event* out);

} // namespace tolvex::watch_os
