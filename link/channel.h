// The byte channel: the three operations every command of the protocol
// uses, whichever transport carries the bytes, and the budget that bounds
// one poll for a reply.
//
// Contract (both transports meet it):
//  - comm_send discards every received byte not yet taken, then transmits
//    the whole block in order; 1 when all of it went out, else 0.
//  - comm_receive gives 1 only when exactly `count` bytes were placed at
//    `dest` within a bounded wait, else 0. A request for 0 bytes succeeds and
//    takes nothing. After a failure the rest of that reply is of no use.
//  - comm_pending gives the number of received bytes waiting, -1 when that
//    number is not available, and never waits.
//
// Reply budget: the polls for card-read, write and erase results read
// replies whose length they learn only as the bytes come, one small receive
// after another. So that no device, however it misbehaves (an endless
// stream, or bytes that trickle in just inside each receive's own limit),
// can hold the host's thread, a poll opens a budget with comm_reply_begin:
// until comm_reply_end or the next comm_send, comm_receive places at most
// reply_max_bytes in all and fails once 100 + t * reply_max_bytes ms have
// passed since comm_reply_begin (t the link's per-byte time: 14400 / baud + 1
// on a serial port, 1 over HID); each receive waits no longer than the time
// left. A receive that would go past either bound fails and takes nothing.
// Outside a budget only each receive's own limits apply.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/trace.h"

namespace tolvex {

// The most one poll takes: a reply over HID is one message of at most 1024
// bytes, and the longest reply the device forms (a raw read: three blocks
// of 255 data bytes with their framing) is well under it.
constexpr uint32_t reply_max_bytes = 1024;

struct Transport;

// The byte channel of one link: which transport carries it, that
// transport's state of this link, the budget of the poll in progress and
// the link's trace. Link control (link_control.h) opens and closes it; the
// protocol runs its commands on it. One thread at a time uses a channel.
struct Channel {
    // The transport of the link last asked for (a TransportKind): 1 USB
    // HID, 0 serial. Written only by link control.
    int kind = 0;
    // Each transport's state of this link and the table that made it
    // (link control makes it before the first open of that kind).
    void* state[2] = {nullptr, nullptr};
    const Transport* made_by[2] = {nullptr, nullptr};
    // The reply budget of the poll in progress (see above).
    struct Budget {
        bool open = false;
        uint32_t taken = 0;
        std::chrono::steady_clock::time_point deadline{};
    } budget;
    trace::Tracer* tracer = nullptr; // never null once the link exists

    constexpr explicit Channel(trace::Tracer& t) : tracer(&t) {}
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
};

int comm_send(Channel& ch, uint32_t count, const uint8_t* bytes);
int comm_receive(Channel& ch, uint32_t count, uint8_t* dest);
int comm_pending(Channel& ch);

void comm_reply_begin(Channel& ch);
void comm_reply_end(Channel& ch);

} // namespace tolvex
