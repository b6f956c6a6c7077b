// The fuzzer's view of the scripted channel of the tests
// (tests/support/scripted_channel.h), which reset() installs in place of
// the serial transport, so the protocol's calls of the real channel reach
// it.
//
//  - The bytes given as `waiting` are there from the start, as if the device
//    had sent them before the call under test.
//  - comm_send drops whatever waits, as the real channel does, records the
//    frame and then lets `answer` arrive (when given); it fails, taking
//    nothing, when sends are set to fail.
//  - comm_receive gives exactly the bytes asked for, or fails when too few
//    wait, placing what was left at the destination and taking it, as a
//    short serial read does. A request for 0 bytes succeeds.
//  - comm_pending reports the bytes waiting, or the fixed value given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz_channel {

struct Script {
    const uint8_t* waiting = nullptr;
    size_t waiting_size = 0;
    const uint8_t* answer = nullptr; // null: nothing arrives after a send
    size_t answer_size = 0;
    bool fail_sends = false;
    bool fixed_pending = false;
    int pending = 0;
};

void reset(const Script& script);

size_t taken();         // bytes consumed from what arrived last
int sends();            // comm_send calls since the reset
const uint8_t* frame(); // the last frame sent
uint32_t frame_length();

} // namespace fuzz_channel
