// The bus and device ids in the text of a Linux HID device's uevent file,
// the line "HID_ID=0003:00000801:00000003" (bus, vendor, product, in
// hexadecimal). Portable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvex::hid_id {

// false when no HID_ID line is found, a field is not hexadecimal, or a vendor
// or product id does not fit in 16 bits. `text` need not be NUL-terminated.
bool parse(const char* text, size_t size, uint16_t* vendor_id, uint16_t* product_id);

} // namespace tolvex::hid_id
