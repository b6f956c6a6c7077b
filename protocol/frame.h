// Building and sending command frames, shared by the three command units.
// Private to the protocol: nothing outside protocol/ includes it.
#pragma once

#include <cstdint>

#include "link/channel.h"
#include "protocol/protocol.h"

namespace tolvex::protocol {

constexpr uint8_t esc = 0x1B;

// Room for the longest frame, a full card write.
constexpr uint32_t frame_capacity = 512;

// One command's frame, a local of the command: bytes are appended from the
// start with a running length and only those are sent. The array is left
// uninitialised on purpose, so building a frame costs nothing beyond the
// bytes appended. A single-shot command receives its reply into the same
// array once the frame has gone out.
struct Frame {
    uint8_t bytes[frame_capacity];
    uint32_t length = 0;

    // Callers keep within frame_capacity: the card-writing commands check
    // their lengths before building, every other frame is a few bytes.
    void put(uint8_t byte) { bytes[length++] = byte; }
    // An int parameter goes to the device as its low 8 bits, unchecked.
    void put_param(int value) { put(static_cast<uint8_t>(value)); }
    void put_block(const uint8_t* data, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            put(data[i]);
    }

    // The whole frame in one send: MSR_OK, or MSR_ERR_SEND.
    int send(Channel& ch) const { return comm_send(ch, length, bytes) ? MSR_OK : MSR_ERR_SEND; }
};

} // namespace tolvex::protocol
