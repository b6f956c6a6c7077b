// Shared bits of the HID tests: bounded waits and report builders.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace tolvex::hid_test {

// Polls `done` until it holds or `limit` passes; whether it held.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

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

} // namespace tolvex::hid_test
