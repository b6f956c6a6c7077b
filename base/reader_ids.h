// The card reader's USB ids: what the HID transport opens, what the device
// listing picks out among the HID devices, and what the emulator presents.
// Nothing but the two numbers, so that every layer and the emulator can
// include it.
#pragma once

#include <cstdint>

namespace tolvex {

constexpr uint16_t reader_vendor_id = 0x0801;
constexpr uint16_t reader_product_id = 0x0003;

} // namespace tolvex
