// The HID implementation of the byte channel (see link/channel.h for the
// contract): packets carried in feature reports out and input reports in,
// and the reader thread that reassembles replies.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/transport.h"

namespace tolvex {

// The HID transport's table, which api/ hands to link control.
extern const Transport hid_transport;

// What a start of the link gives (the numbers are the link's own since its
// first form).
enum class HidStart : int {
    started = 0,     // device opened and reader started
    reader_held = 1, // device opened, but a reader is still held, so none was started
    failed = 2,      // no device found or opened (hid_link_start_failure says why)
};
// What a stop gives; the device is closed in every case.
enum class HidStop : int {
    none_ended = 0,     // no reader was ended
    ended = 1,          // the reader ended
    ended_forcibly = 2, // the reader was ended forcibly
};

HidStart hid_link_start();
// The same for the one device at `path` (as hid_os::device_path gives it),
// which must have the reader's ids.
HidStart hid_link_start_path(const char* path);
HidStop hid_link_stop();

// Why the last start failed (ok after any other result): the step that
// failed, with the operating system's error where there is one.
const Status& hid_link_start_failure();

// The channel's operations over HID, as the transport table holds them
// (hid_transport), and with the channel's 1 / 0.
Status hid_send_status(uint32_t count, const uint8_t* bytes);
// The wait for a message also ends once wait_limit_ms have passed, when
// that comes before its own 3 s (UINT32_MAX: only those).
Status hid_receive_status(uint32_t count, uint8_t* dest, uint32_t wait_limit_ms = UINT32_MAX);
int hid_send(uint32_t count, const uint8_t* bytes);
int hid_receive(uint32_t count, uint8_t* dest, uint32_t wait_limit_ms = UINT32_MAX);
int hid_pending();

} // namespace tolvex
