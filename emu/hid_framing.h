// The emulated reader's side of the USB HID packet link, written once for
// every server that puts the device model behind HID (the uhid server in a
// VM, the USB gadget, the in-process fake of the library's HID seam).
//
// The packets are the library's own (hid/hid_packet.h): the same header,
// the same 63-byte payloads, the same longest message. The two directions
// differ only in the report-ID byte:
//  - Host to device: the host writes each packet as a feature report of
//    hid_packet::report_size bytes, report ID 0 first. The assembler below
//    rebuilds the message and hands it to the device model in one piece.
//  - Device to host: each reply of the model goes out as one message, cut
//    into input reports of hid_report_bytes, the packet without its
//    report-ID byte: the descriptor declares no report IDs, so the kernel
//    (or a USB host) delivers the 64 bytes as they are and the host's HID
//    stack adds the 0 in front on its own.
//
// Portable: no OS header. The emulator may allocate; the library's own
// message path does not come through here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "emu/device.h"
#include "hid/hid_packet.h"

namespace tolvex::emu {

// Data bytes of every input, output and feature report: a packet without
// its report-ID byte. A host that counts that byte (Windows) sees
// hid_packet::report_size.
constexpr std::size_t hid_report_bytes = hid_packet::report_size - 1;

// The reader's HID report descriptor: one vendor-defined application
// collection, no report IDs, one input, one output and one feature report
// of 64 bytes each.
struct ReportDescriptor {
    const std::uint8_t* bytes;
    std::size_t size;
};
ReportDescriptor hid_report_descriptor();

using InputReport = std::array<std::uint8_t, hid_report_bytes>;

// Cuts one message into input reports, the packets of hid/hid_packet.h
// without their report-ID byte. An empty message gives no report (a packet
// of length 0 would publish nothing at the host anyway).
std::vector<InputReport> frame_message(const std::uint8_t* bytes, std::size_t count);

// Rebuilds host messages from feature reports.
class MessageAssembler {
  public:
    enum class Result {
        refused,  // not a feature report of this device: wrong length or report ID
        partial,  // taken; no message completed (also for a dropped packet)
        complete, // a message is complete: see message()
    };

    // One feature report as the host wrote it, report-ID byte first. A first
    // packet starts a new message and drops one in progress; a continuation
    // with no message in progress is dropped; a message that would grow
    // beyond hid_packet::max_message is dropped whole; a last packet with nothing
    // assembled completes nothing.
    Result feed(const std::uint8_t* report, std::size_t length);

    // The message that the last `complete` finished; valid until the next feed.
    const std::vector<std::uint8_t>& message() const { return message_; }
    bool in_progress() const { return !assembly_.empty(); }

  private:
    std::vector<std::uint8_t> assembly_;
    std::vector<std::uint8_t> message_;
};

// Input reports of one reply, with the waits the model asks for (the model
// is clock-free; the server applies them): delay_ms before the first report,
// and pause_ms more before reports[pause_before] (the packet that carries
// the byte the model pauses at). A pause delays whole packets: the host sees
// nothing of a message until it is complete anyway.
struct ReplyReports {
    std::uint32_t delay_ms = 0;
    std::size_t pause_before = 0;
    std::uint32_t pause_ms = 0;
    std::vector<InputReport> reports;
};

// The device model behind the packet link. Not thread-safe, like the model:
// a server serialises every call on one object.
class HidFraming {
  public:
    explicit HidFraming(Device& device) : device_(device) {}

    // A feature report from the host. False when the report is not one this
    // device takes (the server answers the host with an error); true
    // otherwise, and a message it completes has gone to the model.
    bool set_feature(const std::uint8_t* report, std::size_t length);

    // The next complete reply of the model as input reports, one message per
    // reply. False when the model has no reply ready. A reply of no bytes
    // gives a ReplyReports with no report.
    bool take_reply(ReplyReports& out);

    Device& device() { return device_; }

  private:
    Device& device_;
    MessageAssembler assembler_;
};

// Input reports waiting for their time, for a server with a clock. Times are
// the server's milliseconds on any monotonic clock.
class ReplySchedule {
  public:
    // Takes every complete reply of the framing's model. Replies keep their
    // order even when a later one asks for less delay.
    void collect(HidFraming& framing, std::uint64_t now_ms);
    // The next report whose time has come; false when none is due.
    bool pop_due(std::uint64_t now_ms, InputReport& out);
    // Milliseconds until the next report is due (0 when one is due now), or
    // -1 when nothing waits.
    std::int64_t wait_ms(std::uint64_t now_ms) const;
    void clear() { pending_.clear(); }
    bool empty() const { return pending_.empty(); }
    std::size_t size() const { return pending_.size(); }

  private:
    struct Pending {
        std::uint64_t due_ms;
        InputReport report;
    };
    std::deque<Pending> pending_;
};

} // namespace tolvex::emu
