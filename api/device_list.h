// tolvex_list_devices: the serial ports (port_list.h) and then the card
// readers among the HID devices (hid_os.h: vendor 0x0801, product 0x0003),
// described without opening any of them. Portable.
#pragma once

#include "tolvex.h"

namespace tolvex {

// Fills up to `capacity` entries and returns how many devices there are in
// all, or MSR_ERR_ARGUMENT for a null array with capacity > 0.
int list_devices(tolvex_device_info* devices, int capacity);

} // namespace tolvex
