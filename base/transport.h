// The transport table: the operations of the byte channel that one
// transport provides, as one struct of function pointers (one instance per
// transport), so that the channel and link control dispatch on a table and
// not on ternaries. The table holds no state: each link keeps its own state
// of each transport (create, destroy) and hands it to every operation. The shape lives here, below
// both transports: the serial transport (link/serial.h) and the HID transport (hid/hid_link.h) each
// define one instance without knowing of the other, api/ hands both to link
// control (link/link_control.h), and the channel takes the table of the kind
// its link selected, at each call.
//
// Every field is mandatory. The operations on one link's state run one at
// a time; different links' states are used in parallel. Results:
//   open     Opens the link the target names. ok when the link is open (an
//            already open serial port stays as it is and gives ok); on
//            failure nothing of this transport stays open, and the status
//            names the step that failed with its operating-system error.
//   close    Closes the link; harmless when none is open. Never fails.
//   send     The channel's comm_send (link/channel.h): discards unconsumed
//            reply bytes first, then sends the whole block. ok when every
//            byte went out.
//   receive  The channel's comm_receive: ok only when exactly `count` bytes
//            were placed at `dest` within the transport's bound, and within
//            wait_limit_ms when that comes first (a poll's reply budget,
//            link/channel.h; no_wait_limit: the transport's bound alone);
//            count 0 after a reply has begun is ok at once.
//   pending  The channel's comm_pending: bytes waiting, -1 when that cannot
//            be known. Never waits.
//   byte_ms  The link's per-byte time t in ms, from which a poll's reply
//            budget takes its deadline (100 + t * 1024 ms): 14400 / baud + 1
//            for the open serial port, 1 over HID, where a reply arrives
//            whole before the poll reads it.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace tolvex {

// What to open. Serial: `name` is the port name as the host gave it and
// `baud_rate` its rate. HID: `name` is null for the last reader present
// in enumeration order (what a port name beginning "HID" asks for), or the
// path of one device interface; `baud_rate` is not used.
struct OpenTarget {
    const char* name = nullptr;
    uint32_t baud_rate = 0;
};

// A receive's wait_limit_ms when no reply budget is open.
constexpr uint32_t no_wait_limit = UINT32_MAX;

struct Transport {
    const char* name; // "serial", "HID": for messages and traces
    // The transport's state of one link: made before the link's first open
    // with this table (nullptr when it cannot be had: the open fails with
    // no_resources), freed when the link goes. Every other operation gets
    // it as `self`; self may be null before the first open, and then
    // nothing is open.
    void* (*create)();
    void (*destroy)(void* self);
    Status (*open)(void* self, const OpenTarget& target);
    void (*close)(void* self);
    Status (*send)(void* self, uint32_t count, const uint8_t* bytes);
    Status (*receive)(void* self, uint32_t count, uint8_t* dest, uint32_t wait_limit_ms);
    int (*pending)(void* self);
    uint32_t (*byte_ms)(void* self);
};

// The kinds of link, as a channel's kind numbers them.
enum TransportKind : int {
    transport_serial = 0,
    transport_hid = 1,
};

} // namespace tolvex
