// The byte channel: the three operations every command of the protocol
// uses, whichever transport carries the bytes.
//
// Contract (both transports meet it):
//  - comm_send discards every received byte not yet taken, then transmits
//    the whole block in order; 1 when all of it went out, else 0.
//  - comm_receive gives 1 only when exactly `count` bytes were placed at
//    `dest` within a bounded wait, else 0. A request for 0 bytes succeeds and
//    takes nothing. After a failure the rest of that reply is of no use.
//  - comm_pending gives the number of received bytes waiting, -1 when that
//    number is not available, and never waits.
#pragma once

#include <cstdint>

namespace tolvex {

// The transport of the link last asked for: 1 USB HID, 0 serial. Written
// only by link control, read by every channel operation.
extern int use_hid;

int comm_send(uint32_t count, const uint8_t* bytes);
int comm_receive(uint32_t count, uint8_t* dest);
int comm_pending();

} // namespace tolvex
