// The emulated reader's side of the USB HID packet link, written once for
// every server that puts the device model behind HID (the uhid server in a
// VM, the in-process fake of the library's HID seam).
//
// Host to device: the host cuts each command frame into packets and writes
// each as a 65-byte feature report: byte 0 the report ID (0), byte 1 the
// packet header, then up to 63 payload bytes, zero padded. The assembler
// below rebuilds the message and hands it to the device model in one piece.
//
// Device to host: each reply of the model goes out as one message, cut into
// 64-byte input reports: byte 0 the header, then up to 63 payload bytes,
// zero padded. There is no report-ID byte: the descriptor declares no
// report IDs, so the kernel (or a USB host) delivers the 64 bytes as they
// are and the host's HID stack adds the 0 in front on its own.
//
// Packet header, both directions: 0x80 first packet of a message, 0x40 last
// packet, 0x3F payload length.
//
// Portable: no OS header. The emulator may allocate; the library's own
// message path does not come through here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "base/reader_ids.h"
#include "emu/device.h"

namespace tolvex::emu {

// The ids of the reader the library opens (base/reader_ids.h).
constexpr std::uint16_t kHidVendorId = reader_vendor_id;
constexpr std::uint16_t kHidProductId = reader_product_id;

// Data bytes of every input, output and feature report; a host that counts
// the report-ID byte (Windows) sees 65.
constexpr std::size_t kHidReportBytes = 64;
constexpr std::size_t kHidFeatureReportLength = kHidReportBytes + 1;
constexpr std::size_t kHidPayloadMax = 63;
// The longest message either side assembles; a longer one is dropped whole.
constexpr std::size_t kHidMessageMax = 1024;

constexpr std::uint8_t kPacketFirst = 0x80;
constexpr std::uint8_t kPacketLast = 0x40;
constexpr std::uint8_t kPacketLengthMask = 0x3F;

// The reader's HID report descriptor: one vendor-defined application
// collection, no report IDs, one input, one output and one feature report
// of 64 bytes each.
struct ReportDescriptor {
    const std::uint8_t* bytes;
    std::size_t size;
};
ReportDescriptor hid_report_descriptor();

using InputReport = std::array<std::uint8_t, kHidReportBytes>;

// Cuts one message into input reports: 63-byte chunks from the front, the
// first flagged 0x80, the one that completes the message 0x40. An empty
// message gives no report (a packet of length 0 would publish nothing at
// the host anyway).
std::vector<InputReport> frame_message(const std::uint8_t* bytes, std::size_t count);

// Rebuilds host messages from feature reports.
class MessageAssembler {
  public:
    enum class Result {
        kRefused,  // not a feature report of this device: wrong length or report ID
        kPartial,  // taken; no message completed (also for a dropped packet)
        kComplete, // a message is complete: see message()
    };

    // One feature report as the host wrote it, report-ID byte first. A first
    // packet starts a new message and drops one in progress; a continuation
    // with no message in progress is dropped; a message that would grow
    // beyond kHidMessageMax is dropped whole; a last packet with nothing
    // assembled completes nothing.
    Result feed(const std::uint8_t* report, std::size_t length);

    // The message that the last kComplete finished; valid until the next feed.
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
