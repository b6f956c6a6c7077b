// The HID packet link: start and stop, the byte channel over feature reports
// out and input reports in, and the hand-over of reassembled messages from
// the reader thread to the host's thread.
//
// The hand-over takes no lock: the reader copies a message into
// hid_rx_buffer and stores its count last (release); the host reads the
// buffer only after it has seen a positive count (acquire). The buffer's
// bytes are atomics accessed relaxed, so a message published while the host
// is still copying the previous one is a defined (if unwanted) overlap, not
// a data race; the device sends nothing while a reply is being consumed.
//
// The host's wait for a message first polls the count for a short while
// without sleeping, so that a reply already on its way is taken within a
// microsecond, then blocks until the reader publishes (the reader wakes it
// right after its store of the count) or the 3 s bound passes: a host that
// waits on a silent device takes no processor from the rest of its program.
//
// A device that vanishes (the reader's read fails and its own stop closes
// the device) stores -1 in the count when no message waits, and wakes the
// host: a receive in progress or to come fails at once instead of waiting
// out its 3 s, and the pending count a poll returns is -1. A message
// published before the device went stays and is consumed as usual. The
// platforms tell the reader at once: hidraw's read fails within a few
// milliseconds of the unplug, Windows' ReadFile with
// ERROR_DEVICE_NOT_CONNECTED, so the host hears of it well within 50 ms.
//
// Card data: each copy is wiped (base/wipe.h) once handed on. The input
// report goes at the reader's next read, which clears its buffer first; the
// reader wipes the assembly once published and when it ends;
// the host wipes the hand-over buffer once it has taken the whole message,
// and on a send and a stop, which drop what is left; a send wipes its
// report once written. A message published while the host wipes the one it
// has just taken is the overlap above: the device sends nothing then.
#include "hid/hid_link.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "base/reader_ids.h"
#include "base/wipe.h"
#include "hid/hid_device.h"
#include "hid/hid_link_internal.h"
#include "hid/hid_packet.h"
#include "hid/hid_thread.h"
#include "hid/wake.h"

namespace tolvex {

namespace {

constexpr uint32_t link_timeout_ms = 100;
constexpr auto receive_wait = std::chrono::milliseconds(3000);
// How long the wait polls before it blocks: long enough for a reply that is
// already being reassembled, far below any reply time of the device.
constexpr auto receive_spin = std::chrono::microseconds(50);
constexpr int stop_polls = 100;

// Serialises the start and the runs of the stop routine on both threads, so
// that the device is closed once and the reader released once. It is never
// held while the stop waits for the reader to finish.
std::mutex link_mutex;
THidThread* hid_reader = nullptr; // guarded by link_mutex
// The finished flag of hid_reader. It lives here and not in the reader
// object, which destroys itself when it ends: the stop routine polls it
// without the lock and may do so after the object is gone.
std::atomic<int32_t> hid_reader_finished_flag{0};

uint8_t hid_assembly[hid_packet::max_message]; // reader thread only
int32_t hid_assembly_length = 0;               // reader thread only

std::atomic<uint8_t> hid_rx_buffer[hid_packet::max_message];
std::atomic<int32_t> hid_rx_count{0}; // -1: the device went away (see the top)
// Set by the reader's own stop, before it stores -1, and cleared by a start:
// a send that empties the receive state keeps the -1 (also one that races
// the reader's stop), so that polls after a failed command still say so.
std::atomic<bool> hid_device_gone{false};
uint16_t hid_rx_pos = 0; // host's thread only

// Why the last start failed; set on the host's thread under link_mutex.
Status start_failure = status_ok();

HidStart start_failed(StatusCode code, const char* reason, int32_t os_error = 0) {
    start_failure = status_failure(code, reason, os_error);
    return HidStart::failed;
}

const Status not_written = status_failure(StatusCode::io_failed, "feature report not written");
const Status no_message = status_failure(StatusCode::timed_out, "no message within 3000 ms");
const Status short_message = status_failure(StatusCode::io_failed, "message shorter than asked");
const Status device_gone = status_failure(StatusCode::not_open, "the reader went away");

// Until a message is published, the device goes, or the bound passes: true
// for either of the first two (the count tells which). Waits for the 3 s
// bound, or for `limit` when that is shorter (a poll's reply budget).
bool wait_for_message(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto spin_end = start + receive_spin;
    const auto deadline = start + std::min<std::chrono::milliseconds>(receive_wait, limit);
    for (;;) {
        if (hid_rx_count.load(std::memory_order_acquire) != 0)
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        // Blocks while the count is still 0; a publication, or a spurious
        // wake-up, brings it back to look again.
        if (now >= spin_end)
            wake::wait_while(hid_rx_count, 0, deadline - now);
    }
}

} // namespace

uint8_t hid_report[hid_report_size];

bool hid_reader_held() {
    std::lock_guard<std::mutex> lock(link_mutex);
    return hid_reader != nullptr;
}

void hid_reader_finished(const THidThread* reader) {
    std::lock_guard<std::mutex> lock(link_mutex);
    if (hid_reader == reader)
        hid_reader_finished_flag.store(1, std::memory_order_release);
}

namespace {

// The device went away: a receive waiting or to come fails at once, polls
// give -1 (see the top). Under the link lock, so that a start that follows
// sees a fresh count.
void mark_device_gone() {
    hid_device_gone.store(true, std::memory_order_seq_cst);
    int32_t idle = 0;
    hid_rx_count.compare_exchange_strong(idle, -1, std::memory_order_seq_cst);
    wake::wake_all(hid_rx_count);
}

// After the device is open: checks its reports and starts the reader. The
// link lock is held.
HidStart start_reader() {
    // Reports that do not fit hid_report, or that cannot carry a packet
    // header, cannot be served: the device is refused, not half used.
    const uint16_t input_length = hid_device.GetInputReportLength();
    if (input_length < 2 || input_length > hid_report_size) {
        hid_device.Close();
        return start_failed(StatusCode::unsupported, "input report length outside 2 to 256");
    }
    hid_device.SetTimeouts(link_timeout_ms, link_timeout_ms);
    if (hid_reader != nullptr)
        return HidStart::reader_held;
    THidThread* reader = new (std::nothrow) THidThread(true);
    if (reader == nullptr || !reader->Created()) {
        // No thread: nothing may stay open behind a start that failed.
        delete reader;
        hid_device.Close();
        return start_failed(StatusCode::no_resources, "reader thread not created");
    }
    // No reader runs now, and the last one left the assembly under this
    // lock: starting afresh drops a half message of an earlier link.
    wipe(hid_assembly, sizeof hid_assembly);
    hid_assembly_length = 0;
    wipe(hid_rx_buffer, hid_packet::max_message);
    hid_rx_pos = 0;
    hid_rx_count.store(0, std::memory_order_release);
    hid_device_gone.store(false);
    hid_reader_finished_flag.store(0);
    hid_reader = reader;
    reader->Resume();
    return HidStart::started;
}

} // namespace

HidStart hid_link_start() {
    std::lock_guard<std::mutex> lock(link_mutex);
    start_failure = status_ok();
    const uint32_t count = hid_device.CountDevices(reader_vendor_id, reader_product_id);
    if (count == 0)
        return start_failed(StatusCode::no_device, "no reader found");
    if (hid_device.Open(static_cast<int32_t>(count - 1), reader_vendor_id, reader_product_id) !=
        CHIDDevice::ok)
        return start_failed(StatusCode::no_device, "the reader could not be opened",
                            hid_device.LastOpenFailure().os_error);
    return start_reader();
}

HidStart hid_link_start_path(const char* path) {
    std::lock_guard<std::mutex> lock(link_mutex);
    start_failure = status_ok();
    if (path == nullptr)
        return start_failed(StatusCode::bad_argument, "no path");
    // One open, which reads the ids too: no look at the device beforehand
    // that could keep it from this open.
    const CHIDDevice::Result opened =
        hid_device.OpenPath(path, reader_vendor_id, reader_product_id);
    if (opened == CHIDDevice::already_open)
        return start_failed(StatusCode::busy, "a HID device is open already");
    if (opened != CHIDDevice::ok) {
        const Status& why = hid_device.LastOpenFailure();
        // Opened, but its ids are not the reader's.
        if (why.ok())
            return start_failed(StatusCode::no_device,
                                "the HID device there is not the card reader");
        return start_failed(why.code, why.reason, why.os_error);
    }
    return start_reader();
}

HidStop hid_link_stop() {
    THidThread* reader = nullptr;
    {
        std::lock_guard<std::mutex> lock(link_mutex);
        // A reader kept by an earlier stop that has finished since is
        // collected here, also when the device is closed by now: otherwise
        // it would block every later start.
        if (hid_reader != nullptr && hid_reader_finished_flag.load(std::memory_order_acquire) != 0)
            hid_reader = nullptr;
        if (!hid_device.IsOpen())
            return HidStop::none_ended;
        // The reader's own stop: the device went away. Said before the
        // device closes, so that a host that sees it closed sees this too.
        // Alive: a finished reader was collected just above.
        if (hid_reader != nullptr && hid_reader->IsCurrentThread())
            mark_device_gone();
        if (hid_device.Close() != CHIDDevice::ok)
            return HidStop::none_ended;
        if (hid_reader == nullptr)
            return HidStop::none_ended;
        reader = hid_reader;
        // A reader kept after a forced end that failed may have finished
        // since, and its object with it: it must not be touched.
        if (hid_reader_finished_flag.load(std::memory_order_acquire) != 0) {
            hid_reader = nullptr;
            return HidStop::ended;
        }
        // Not finished, so alive: it can finish only through
        // hid_reader_finished, which waits for this lock.
        reader->Terminate();
        if (reader->IsCurrentThread()) {
            hid_reader = nullptr;
            return HidStop::ended;
        }
    }
    for (int i = 0; i < stop_polls; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (hid_reader_finished_flag.load(std::memory_order_acquire) != 0) {
            std::lock_guard<std::mutex> lock(link_mutex);
            hid_reader = nullptr;
            return HidStop::ended;
        }
    }
    std::lock_guard<std::mutex> lock(link_mutex);
    if (hid_reader_finished_flag.load(std::memory_order_acquire) != 0) {
        hid_reader = nullptr;
        return HidStop::ended;
    }
    // POSIX has no forced end, and a Win32 one can fail: the reader is kept,
    // has been asked to end, and a later stop collects it.
    if (!reader->ForceEnd())
        return HidStop::none_ended;
    hid_device.ForgetReads();
    delete reader;
    hid_reader = nullptr;
    return HidStop::ended_forcibly;
}

Status hid_send_status(uint32_t count, const uint8_t* bytes) {
    // What the last reply left unread is dropped here, wiped (what was
    // taken went when the whole message had been).
    const int32_t unread = hid_rx_count.load(std::memory_order_acquire);
    if (unread > 0)
        wipe(hid_rx_buffer, std::min<size_t>(hid_rx_pos + size_t(unread), hid_packet::max_message));
    hid_rx_pos = 0;
    hid_rx_count.store(hid_device_gone.load() ? -1 : 0, std::memory_order_release);
    if (count == 0)
        return status_ok();
    if (bytes == nullptr)
        return status_failure(StatusCode::bad_argument, "no bytes to send");
    uint8_t report[hid_packet::report_size];
    const Wiped report_wiped(report); // a write carries the tracks
    for (uint32_t offset = 0; offset < count;) {
        offset += hid_packet::build_report(bytes, count, offset, report);
        if (hid_device.WriteFeatureReport(report, hid_packet::report_size) != CHIDDevice::ok) {
            // A send that read the flag just before the reader set it
            // still leaves -1 behind.
            if (hid_device_gone.load())
                hid_rx_count.store(-1, std::memory_order_release);
            return not_written;
        }
    }
    return status_ok();
}

Status hid_receive_status(uint32_t count, uint8_t* dest, uint32_t wait_limit_ms) {
    if (hid_rx_pos == 0 && !wait_for_message(std::chrono::milliseconds(wait_limit_ms)))
        return no_message;
    int32_t waiting = hid_rx_count.load(std::memory_order_acquire);
    if (waiting < 0)
        return device_gone;
    if (count > static_cast<uint32_t>(waiting))
        return short_message;
    // A message published while one was being consumed keeps the read
    // position; it must still not lead the copy past the buffer.
    if (hid_rx_pos + static_cast<uint64_t>(count) > hid_packet::max_message)
        return short_message;
    if (count != 0 && dest == nullptr)
        return status_failure(StatusCode::bad_argument, "no destination");
    for (uint32_t i = 0; i < count; ++i)
        dest[i] = hid_rx_buffer[hid_rx_pos + i].load(std::memory_order_relaxed);
    hid_rx_pos = static_cast<uint16_t>(hid_rx_pos + count);
    // Should a new message have been published meanwhile, its count stands.
    // The whole message taken: it has been handed on, and goes.
    if (hid_rx_count.compare_exchange_strong(waiting, waiting - static_cast<int32_t>(count),
                                             std::memory_order_acq_rel) &&
        waiting == static_cast<int32_t>(count) && count != 0)
        wipe(hid_rx_buffer, hid_rx_pos);
    return status_ok();
}

int hid_send(uint32_t count, const uint8_t* bytes) {
    return status_flag(hid_send_status(count, bytes));
}

int hid_receive(uint32_t count, uint8_t* dest, uint32_t wait_limit_ms) {
    return status_flag(hid_receive_status(count, dest, wait_limit_ms));
}

int hid_pending() {
    return hid_rx_count.load(std::memory_order_acquire);
}

const Status& hid_link_start_failure() {
    return start_failure;
}

namespace {

Status open_link(const OpenTarget& target) {
    switch (target.name != nullptr ? hid_link_start_path(target.name) : hid_link_start()) {
    case HidStart::started:
        return status_ok();
    case HidStart::reader_held:
        return status_failure(StatusCode::busy,
                              "the reader thread of an earlier link is still held");
    case HidStart::failed:
        break;
    }
    return hid_link_start_failure();
}

void close_link() {
    hid_link_stop();
    // A reply the host left unread goes with the link.
    wipe(hid_rx_buffer, hid_packet::max_message);
}

// A reply over HID is one message that is whole before a poll reads it:
// the per-byte time of a fast link is more than enough.
uint32_t hid_byte_ms() {
    return 1;
}

// The device is still the process's one: every link shares its state.
int shared_state = 0;
void* create() {
    return &shared_state;
}
void destroy(void*) {}
Status open_with(void*, const OpenTarget& target) {
    return open_link(target);
}
void close_with(void*) {
    close_link();
}
Status send_with(void*, uint32_t count, const uint8_t* bytes) {
    return hid_send_status(count, bytes);
}
Status receive_with(void*, uint32_t count, uint8_t* dest, uint32_t wait_limit_ms) {
    return hid_receive_status(count, dest, wait_limit_ms);
}
int pending_with(void*) {
    return hid_pending();
}
uint32_t byte_ms_with(void*) {
    return hid_byte_ms();
}

} // namespace

const Transport hid_transport = {"HID",     create,       destroy,      open_with,   close_with,
                                 send_with, receive_with, pending_with, byte_ms_with};

void hid_drop_assembly() {
    wipe(hid_assembly, static_cast<size_t>(hid_assembly_length));
    hid_assembly_length = 0;
}

void hid_accept_report(const uint8_t* report) {
    const uint8_t header = report[1];
    const int32_t length = header & hid_packet::length_mask;
    const uint8_t* payload = report + 2;
    if (header & hid_packet::first_flag) {
        // A message in progress is dropped.
        wipe(hid_assembly, static_cast<size_t>(hid_assembly_length));
        std::memcpy(hid_assembly, payload, static_cast<size_t>(length));
        hid_assembly_length = length;
    } else if (hid_assembly_length > 0 &&
               hid_assembly_length + length <= static_cast<int32_t>(hid_packet::max_message)) {
        std::memcpy(hid_assembly + hid_assembly_length, payload, static_cast<size_t>(length));
        hid_assembly_length += length;
    } else {
        // A packet that continues no message, or a message that would grow
        // beyond the buffer: dropped whole.
        wipe(hid_assembly, static_cast<size_t>(hid_assembly_length));
        hid_assembly_length = 0;
    }
    if ((header & hid_packet::last_flag) && hid_assembly_length > 0) {
        for (int32_t i = 0; i < hid_assembly_length; ++i)
            hid_rx_buffer[i].store(hid_assembly[i], std::memory_order_relaxed);
        // Sequentially consistent, so that a host about to block either sees
        // this count or is seen by the wake-up that follows (wake.h).
        hid_rx_count.store(hid_assembly_length, std::memory_order_seq_cst);
        wake::wake_all(hid_rx_count);
        wipe(hid_assembly, static_cast<size_t>(hid_assembly_length));
        hid_assembly_length = 0;
    }
}

} // namespace tolvex
