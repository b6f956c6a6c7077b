// The HID implementation of the byte channel (see link/channel.h for the
// contract): packets carried in feature reports out and input reports in,
// and the reader thread that reassembles replies. All of one link's HID
// state is one HidLink: the device, its reader thread, the reassembly and
// the message handed over to the host's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/status.h"
#include "base/transport.h"
#include "hid/hid_device.h"
#include "hid/hid_packet.h"

namespace tolvex {

class THidThread;

// The HID transport's table, which api/ hands to link control: the only
// way to send and receive over HID (tests drive it the same way). Its state
// of a link is a HidLink. A receive waits at most 3 s for a message.
extern const Transport hid_transport;

constexpr uint32_t hid_report_size = 256;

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

// One link's HID side (see hid_link.cpp for how its parts are shared
// between the host's thread and the reader).
struct HidLink {
    HidLink() = default;
    HidLink(const HidLink&) = delete;
    HidLink& operator=(const HidLink&) = delete;

    CHIDDevice device;

    // Serialises the start and the runs of the stop routine on both
    // threads, so that the device is closed once and the reader released
    // once. It is never held while the stop waits for the reader to finish.
    std::mutex link_mutex;
    THidThread* reader = nullptr; // guarded by link_mutex
    // The finished flag of `reader`. It lives here and not in the reader
    // object, which destroys itself when it ends: the stop routine polls it
    // without the lock and may do so after the object is gone.
    std::atomic<int32_t> reader_finished{0};

    uint8_t report[hid_report_size];           // reader thread only
    uint8_t assembly[hid_packet::max_message]; // reader thread only
    int32_t assembly_length = 0;               // reader thread only
    std::atomic<uint8_t> rx_buffer[hid_packet::max_message] = {};
    std::atomic<int32_t> rx_count{0}; // -1: the device went away
    // Set by the reader's own stop, before it stores -1, and cleared by a
    // start: a send that empties the receive state keeps the -1 (also one
    // that races the reader's stop), so that polls after a failed command
    // still say so.
    std::atomic<bool> device_gone{false};
    uint16_t rx_pos = 0; // host's thread only

    // Why the last start failed; set on the host's thread under link_mutex.
    Status start_failure = status_ok();
};

HidStart hid_link_start(HidLink& link);
// The same for the one device at `path` (as hid_os::device_path gives it),
// which must have the reader's ids.
HidStart hid_link_start_path(HidLink& link, const char* path);
HidStop hid_link_stop(HidLink& link);

// Why the last start failed (ok after any other result): the step that
// failed, with the operating system's error where there is one.
const Status& hid_link_start_failure(HidLink& link);

// The default link's HID side (MSR_InitComm("HID...")), in static storage.
HidLink& default_hid_link();

} // namespace tolvex
