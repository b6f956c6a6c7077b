// tolvex_list_devices and tolvex_list_device_entries: the serial ports
// (port_list.h) and then the card readers among the HID devices (hid_os.h:
// vendor 0x0801, product 0x0003), described without opening any of them,
// each with its stable id. Portable.
#pragma once

#include "tolvex.h"

namespace tolvex {

// Fills up to `capacity` entries and returns how many devices there are in
// all, or MSR_ERR_ARGUMENT for a null array with capacity > 0. Exactly one
// of infos and entries is used: 2.0's struct, or the entry with the id.
int list_devices(tolvex_device_info* infos, tolvex_device_entry* entries, int capacity);
// 2.0's listing (tolvex_list_devices).
inline int list_devices(tolvex_device_info* infos, int capacity) {
    return list_devices(infos, nullptr, capacity);
}

// The entry whose stable id is `id`; false when no device listed now has
// it.
bool find_device(const char* id, tolvex_device_entry* out);

// true when `name` has the form of a stable id that only a listing
// resolves ("serial-sn:", "hid-sn:", "instance:").
bool is_listed_id(const char* name);

} // namespace tolvex
