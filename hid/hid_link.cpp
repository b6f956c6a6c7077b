// The HID packet link: start and stop, the byte channel over feature reports
// out and input reports in, and the hand-over of reassembled messages from
// the reader thread to the host's thread.
//
// Each link's HID state is a HidLink (hid_link.h); nothing here is shared
// between links, so readers on different devices run side by side.
//
// The hand-over takes no lock: the reader copies a message into the link's
// rx_buffer and stores its count last (release); the host reads the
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
// reader wipes the assembly once published and when it ends; the host
// wipes the hand-over buffer once it has taken the whole message, on a send
// and a close, which drop what is left; a send wipes its report once
// written. A message published while the host wipes the one it has just
// taken is the overlap above: the device sends nothing then.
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

HidStart start_failed(HidLink& l, StatusCode code, const char* reason, int32_t os_error = 0) {
    l.start_failure = status_failure(code, reason, os_error);
    return HidStart::failed;
}

const Status not_written = status_failure(StatusCode::io_failed, "feature report not written");
const Status no_message = status_failure(StatusCode::timed_out, "no message within 3000 ms");
const Status short_message = status_failure(StatusCode::io_failed, "message shorter than asked");
const Status device_gone = status_failure(StatusCode::not_open, "the reader went away");

// Until a message is published, the device goes, or the bound passes: true
// for either of the first two (the count tells which). Waits for the 3 s
// bound, or for `limit` when that is shorter (a poll's reply budget).
bool wait_for_message(HidLink& l, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto spin_end = start + receive_spin;
    const auto deadline = start + std::min<std::chrono::milliseconds>(receive_wait, limit);
    for (;;) {
        if (l.rx_count.load(std::memory_order_acquire) != 0)
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        // Blocks while the count is still 0; a publication, or a spurious
        // wake-up, brings it back to look again.
        if (now >= spin_end)
            wake::wait_while(l.rx_count, 0, deadline - now);
    }
}

// true while the link holds a reader (its reader is not null).
bool reader_held(HidLink& l) {
    std::lock_guard<std::mutex> lock(l.link_mutex);
    return l.reader != nullptr;
}

} // namespace

void hid_reader_finished(HidLink& l, const THidThread* reader) {
    std::lock_guard<std::mutex> lock(l.link_mutex);
    if (l.reader == reader)
        l.reader_finished.store(1, std::memory_order_release);
}

namespace {

// Whether `l` can be freed: no reader of it is left that could still touch
// it (a reader kept after a stop that could not end it).
bool releasable(HidLink& l) {
    std::lock_guard<std::mutex> lock(l.link_mutex);
    return l.reader == nullptr || l.reader_finished.load(std::memory_order_acquire) != 0;
}

// The device went away: a receive waiting or to come fails at once, polls
// give -1 (see the top). Under the link lock, so that a start that follows
// sees a fresh count.
void mark_device_gone(HidLink& l) {
    l.device_gone.store(true, std::memory_order_seq_cst);
    int32_t idle = 0;
    l.rx_count.compare_exchange_strong(idle, -1, std::memory_order_seq_cst);
    wake::wake_all(l.rx_count);
}

// After the device is open: checks its reports and starts the reader. The
// link lock is held.
HidStart start_reader(HidLink& l) {
    // Reports that do not fit the report buffer, or that cannot carry a
    // packet header, cannot be served: the device is refused, not half used.
    const uint16_t input_length = l.device.GetInputReportLength();
    if (input_length < 2 || input_length > hid_report_size) {
        l.device.Close();
        return start_failed(l, StatusCode::unsupported, "input report length outside 2 to 256");
    }
    l.device.SetReadTimeout(link_timeout_ms);
    if (l.reader != nullptr)
        return HidStart::reader_held;
    THidThread* reader = new (std::nothrow) THidThread(true, l);
    if (reader == nullptr || !reader->Created()) {
        // No thread: nothing may stay open behind a start that failed.
        delete reader;
        l.device.Close();
        return start_failed(l, StatusCode::no_resources, "reader thread not created");
    }
    // No reader runs now, and the last one left the assembly under this
    // lock: starting afresh drops a half message of an earlier link.
    wipe(l.assembly, sizeof l.assembly);
    l.assembly_length = 0;
    wipe(l.rx_buffer, hid_packet::max_message);
    l.rx_pos = 0;
    l.rx_count.store(0, std::memory_order_release);
    l.device_gone.store(false);
    l.reader_finished.store(0);
    l.reader = reader;
    reader->Resume();
    return HidStart::started;
}

} // namespace

HidStart hid_link_start(HidLink& l) {
    std::lock_guard<std::mutex> lock(l.link_mutex);
    l.start_failure = status_ok();
    const uint32_t count = l.device.CountDevices(reader_vendor_id, reader_product_id);
    if (count == 0) {
        // Readers that are there but held by other openers (another link,
        // another program) are busy, not missing.
        const Status& why = l.device.LastOpenFailure();
        if (why.code == StatusCode::busy)
            return start_failed(l, StatusCode::busy, "every reader present is in use",
                                why.os_error);
        return start_failed(l, StatusCode::no_device, "no reader found");
    }
    if (l.device.Open(static_cast<int32_t>(count - 1), reader_vendor_id, reader_product_id) !=
        CHIDDevice::ok)
        return start_failed(l, StatusCode::no_device, "the reader could not be opened",
                            l.device.LastOpenFailure().os_error);
    return start_reader(l);
}

HidStart hid_link_start_path(HidLink& l, const char* path) {
    std::lock_guard<std::mutex> lock(l.link_mutex);
    l.start_failure = status_ok();
    if (path == nullptr)
        return start_failed(l, StatusCode::bad_argument, "no path");
    // One open, which reads the ids too: no look at the device beforehand
    // that could keep it from this open.
    const CHIDDevice::Result opened = l.device.OpenPath(path, reader_vendor_id, reader_product_id);
    if (opened == CHIDDevice::already_open)
        return start_failed(l, StatusCode::busy, "a HID device is open already");
    if (opened != CHIDDevice::ok) {
        const Status& why = l.device.LastOpenFailure();
        // Opened, but its ids are not the reader's.
        if (why.ok())
            return start_failed(l, StatusCode::no_device,
                                "the HID device there is not the card reader");
        return start_failed(l, why.code, why.reason, why.os_error);
    }
    return start_reader(l);
}

HidStop hid_link_stop(HidLink& l) {
    THidThread* reader = nullptr;
    {
        std::lock_guard<std::mutex> lock(l.link_mutex);
        // A reader kept by an earlier stop that has finished since is
        // collected here, also when the device is closed by now: otherwise
        // it would block every later start.
        if (l.reader != nullptr && l.reader_finished.load(std::memory_order_acquire) != 0)
            l.reader = nullptr;
        if (!l.device.IsOpen())
            return HidStop::none_ended;
        // The reader's own stop: the device went away. Said before the
        // device closes, so that a host that sees it closed sees this too.
        // Alive: a finished reader was collected just above.
        if (l.reader != nullptr && l.reader->IsCurrentThread())
            mark_device_gone(l);
        if (l.device.Close() != CHIDDevice::ok)
            return HidStop::none_ended;
        if (l.reader == nullptr)
            return HidStop::none_ended;
        reader = l.reader;
        // A reader kept after a forced end that failed may have finished
        // since, and its object with it: it must not be touched.
        if (l.reader_finished.load(std::memory_order_acquire) != 0) {
            l.reader = nullptr;
            return HidStop::ended;
        }
        // Not finished, so alive: it can finish only through
        // hid_reader_finished, which waits for this lock.
        reader->Terminate();
        if (reader->IsCurrentThread()) {
            l.reader = nullptr;
            return HidStop::ended;
        }
    }
    for (int i = 0; i < stop_polls; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (l.reader_finished.load(std::memory_order_acquire) != 0) {
            std::lock_guard<std::mutex> lock(l.link_mutex);
            l.reader = nullptr;
            return HidStop::ended;
        }
    }
    std::lock_guard<std::mutex> lock(l.link_mutex);
    if (l.reader_finished.load(std::memory_order_acquire) != 0) {
        l.reader = nullptr;
        return HidStop::ended;
    }
    // POSIX has no forced end, and a Win32 one can fail: the reader is kept,
    // has been asked to end, and a later stop collects it.
    if (!reader->ForceEnd())
        return HidStop::none_ended;
    l.device.ForgetReads();
    delete reader;
    l.reader = nullptr;
    return HidStop::ended_forcibly;
}

namespace {

// The channel's operations over HID (see base/transport.h), as the table
// holds them.
Status send(HidLink& l, uint32_t count, const uint8_t* bytes) {
    // What the last reply left unread is dropped here, wiped (what was
    // taken went when the whole message had been).
    const int32_t unread = l.rx_count.load(std::memory_order_acquire);
    if (unread > 0)
        wipe(l.rx_buffer, std::min<size_t>(l.rx_pos + size_t(unread), hid_packet::max_message));
    l.rx_pos = 0;
    l.rx_count.store(l.device_gone.load() ? -1 : 0, std::memory_order_release);
    if (count == 0)
        return status_ok();
    if (bytes == nullptr)
        return status_failure(StatusCode::bad_argument, "no bytes to send");
    uint8_t report[hid_packet::report_size];
    const Wiped report_wiped(report); // a write carries the tracks
    for (uint32_t offset = 0; offset < count;) {
        offset += hid_packet::build_report(bytes, count, offset, report);
        if (l.device.WriteFeatureReport(report, hid_packet::report_size) != CHIDDevice::ok) {
            // A send that read the flag just before the reader set it
            // still leaves -1 behind.
            if (l.device_gone.load())
                l.rx_count.store(-1, std::memory_order_release);
            return not_written;
        }
    }
    return status_ok();
}

// The wait for a message also ends once wait_limit_ms have passed, when
// that comes before its own 3 s.
Status receive(HidLink& l, uint32_t count, uint8_t* dest, uint32_t wait_limit_ms) {
    if (l.rx_pos == 0 && !wait_for_message(l, std::chrono::milliseconds(wait_limit_ms)))
        return no_message;
    int32_t waiting = l.rx_count.load(std::memory_order_acquire);
    if (waiting < 0)
        return device_gone;
    if (count > static_cast<uint32_t>(waiting))
        return short_message;
    // A message published while one was being consumed keeps the read
    // position; it must still not lead the copy past the buffer.
    if (l.rx_pos + static_cast<uint64_t>(count) > hid_packet::max_message)
        return short_message;
    if (count != 0 && dest == nullptr)
        return status_failure(StatusCode::bad_argument, "no destination");
    for (uint32_t i = 0; i < count; ++i)
        dest[i] = l.rx_buffer[l.rx_pos + i].load(std::memory_order_relaxed);
    l.rx_pos = static_cast<uint16_t>(l.rx_pos + count);
    // Should a new message have been published meanwhile, its count stands.
    // The whole message taken: it has been handed on, and goes.
    if (l.rx_count.compare_exchange_strong(waiting, waiting - static_cast<int32_t>(count),
                                           std::memory_order_acq_rel) &&
        waiting == static_cast<int32_t>(count) && count != 0)
        wipe(l.rx_buffer, l.rx_pos);
    return status_ok();
}

int pending(HidLink& l) {
    return l.rx_count.load(std::memory_order_acquire);
}

} // namespace

const Status& hid_link_start_failure(HidLink& l) {
    return l.start_failure;
}

HidLink& default_hid_link() {
    static HidLink link;
    return link;
}

namespace {

Status open_link(HidLink& l, const OpenTarget& target) {
    switch (target.name != nullptr ? hid_link_start_path(l, target.name) : hid_link_start(l)) {
    case HidStart::started:
        return status_ok();
    case HidStart::reader_held:
        return status_failure(StatusCode::busy,
                              "the reader thread of an earlier link is still held");
    case HidStart::failed:
        break;
    }
    return hid_link_start_failure(l);
}

// The table's operations on a link's HidLink; a null state has nothing open.
HidLink* of(void* self) {
    return static_cast<HidLink*>(self);
}
void* create() {
    return new (std::nothrow) HidLink;
}
// A reader that could not be ended may still touch its link: such a link
// is kept (it is small, and it happens only with a driver whose reads
// never end), never freed under the reader.
void destroy(void* self) {
    if (self != nullptr && releasable(*of(self)))
        delete of(self);
}
Status open_with(void* self, const OpenTarget& target) {
    return self != nullptr ? open_link(*of(self), target)
                           : status_failure(StatusCode::no_resources, "no link state");
}
void close_with(void* self) {
    if (self == nullptr)
        return;
    HidLink& l = *of(self);
    // A reply the host left unread goes with the link; so do the reader's
    // report and assembly once no reader runs (the link may be freed next).
    if (hid_link_stop(l) != HidStop::none_ended || !reader_held(l)) {
        wipe(l.report, sizeof l.report);
        hid_drop_assembly(l);
    }
    wipe(l.rx_buffer, hid_packet::max_message);
}
Status send_with(void* self, uint32_t count, const uint8_t* bytes) {
    return self != nullptr ? send(*of(self), count, bytes) : not_written;
}
Status receive_with(void* self, uint32_t count, uint8_t* dest, uint32_t wait_limit_ms) {
    return self != nullptr ? receive(*of(self), count, dest, wait_limit_ms) : device_gone;
}
int pending_with(void* self) {
    return self != nullptr ? pending(*of(self)) : 0;
}
// A reply over HID is one message that is whole before a poll reads it:
// the per-byte time of a fast link is more than enough.
uint32_t byte_ms_with(void*) {
    return 1;
}

} // namespace

const Transport hid_transport = {"HID",     create,       destroy,      open_with,   close_with,
                                 send_with, receive_with, pending_with, byte_ms_with};

void hid_drop_assembly(HidLink& l) {
    wipe(l.assembly, static_cast<size_t>(l.assembly_length));
    l.assembly_length = 0;
}

void hid_accept_report(HidLink& l, const uint8_t* report) {
    const uint8_t header = report[1];
    const int32_t length = header & hid_packet::length_mask;
    const uint8_t* payload = report + 2;
    if (header & hid_packet::first_flag) {
        // A message in progress is dropped.
        wipe(l.assembly, static_cast<size_t>(l.assembly_length));
        std::memcpy(l.assembly, payload, static_cast<size_t>(length));
        l.assembly_length = length;
    } else if (l.assembly_length > 0 &&
               l.assembly_length + length <= static_cast<int32_t>(hid_packet::max_message)) {
        std::memcpy(l.assembly + l.assembly_length, payload, static_cast<size_t>(length));
        l.assembly_length += length;
    } else {
        // A packet that continues no message, or a message that would grow
        // beyond the buffer: dropped whole.
        wipe(l.assembly, static_cast<size_t>(l.assembly_length));
        l.assembly_length = 0;
    }
    if ((header & hid_packet::last_flag) && l.assembly_length > 0) {
        for (int32_t i = 0; i < l.assembly_length; ++i)
            l.rx_buffer[i].store(l.assembly[i], std::memory_order_relaxed);
        // Sequentially consistent, so that a host about to block either sees
        // this count or is seen by the wake-up that follows (wake.h).
        l.rx_count.store(l.assembly_length, std::memory_order_seq_cst);
        wake::wake_all(l.rx_count);
        wipe(l.assembly, static_cast<size_t>(l.assembly_length));
        l.assembly_length = 0;
    }
}

} // namespace tolvex
