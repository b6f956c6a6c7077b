// The packet framing of the card reader's HID reports, the same in both
// directions: byte 0 the report ID (0), byte 1 the packet header, then up to
// 63 payload bytes. A message is cut into packets of 63 bytes, the last one
// shorter; the first packet carries first_flag, the one that completes the
// message last_flag. Portable and on nothing but <cstdint>, so that the
// emulator's device side (emu/hid_framing.h) frames its reports with it as
// well: its own target, tolvex_hid_packet, shows this header alone.
#pragma once

#include <cstdint>

namespace tolvex::hid_packet {

constexpr uint8_t first_flag = 0x80;
constexpr uint8_t last_flag = 0x40;
constexpr uint8_t length_mask = 0x3F;
constexpr uint32_t max_payload = 63;
constexpr uint32_t report_size = 65; // report ID, header, 63 payload bytes
constexpr uint32_t max_message = 1024;

// Builds into `report` (report_size bytes) the packet that carries
// message[offset ...]: report ID 0, header, payload, zeros to the end.
// Returns the number of message bytes it carries (0 when offset >= size).
inline uint32_t build_report(const uint8_t* message, uint32_t size, uint32_t offset,
                             uint8_t* report) {
    const uint32_t left = offset < size ? size - offset : 0;
    const uint32_t n = left < max_payload ? left : max_payload;
    uint8_t header = static_cast<uint8_t>(n);
    if (offset == 0)
        header |= first_flag;
    if (offset + n >= size)
        header |= last_flag;
    report[0] = 0;
    report[1] = header;
    for (uint32_t i = 0; i < max_payload; ++i)
        report[2 + i] = i < n ? message[offset + i] : 0;
    return n;
}

} // namespace tolvex::hid_packet
