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

#include <cstdint>

namespace tolvex {

// The most one poll takes: a reply over HID is one message of at most 1024
// bytes, and the longest reply the device forms (a raw read: three blocks
// of 255 data bytes with their framing) is well under it.
constexpr uint32_t reply_max_bytes = 1024;

// The transport of the link last asked for: 1 USB HID, 0 serial. Written
// only by link control, read by every channel operation.
extern int use_hid;

int comm_send(uint32_t count, const uint8_t* bytes);
int comm_receive(uint32_t count, uint8_t* dest);
int comm_pending();

void comm_reply_begin();
void comm_reply_end();

} // namespace tolvex
