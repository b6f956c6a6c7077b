// Shared bits of the HID tests: report builders (and the bounded waits of
// tests/support/clock.h).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/clock.h"

namespace tolvex::test {

// A 65-byte input report in the Windows layout: report ID 0, `header`, then
// `length` payload bytes from `first` upwards (wrapping at 256), zeros after.
inline std::vector<uint8_t> packet(uint8_t header, uint32_t length, uint8_t first = 1) {
    std::vector<uint8_t> r(65, 0);
    r[1] = header;
    for (uint32_t i = 0; i < length && i < 63; ++i)
        r[2 + i] = static_cast<uint8_t>(first + i);
    return r;
}

// The message bytes `packet` would carry: `length` bytes from `first`.
inline std::vector<uint8_t> run(uint32_t length, uint8_t first = 1) {
    std::vector<uint8_t> v(length);
    for (uint32_t i = 0; i < length; ++i)
        v[i] = static_cast<uint8_t>(first + i);
    return v;
}

} // namespace tolvex::test
