#include "emu/hid_framing.h"

#include <algorithm>

namespace tolvex::emu {

namespace {

// Usage page 0xFF00 (vendor), usage 1, one application collection; bytes of
// 0..255; 64 of them for each of input, output and feature. No Report ID
// item, so reports carry no ID byte on the wire.
constexpr std::uint8_t kDescriptor[] = {
    0x06, 0x00, 0xFF, // Usage Page (0xFF00)
    0x09, 0x01,       // Usage (1)
    0xA1, 0x01,       // Collection (Application)
    0x15, 0x00,       //   Logical Minimum (0)
    0x26, 0xFF, 0x00, //   Logical Maximum (255)
    0x75, 0x08,       //   Report Size (8)
    0x95, 0x40,       //   Report Count (64)
    0x09, 0x01,       //   Usage (1)
    0x81, 0x02,       //   Input (Data, Variable, Absolute)
    0x09, 0x01,       //   Usage (1)
    0x91, 0x02,       //   Output (Data, Variable, Absolute)
    0x09, 0x01,       //   Usage (1)
    0xB1, 0x02,       //   Feature (Data, Variable, Absolute)
    0xC0,             // End Collection
};

} // namespace

ReportDescriptor hid_report_descriptor() {
    return {kDescriptor, sizeof kDescriptor};
}

std::vector<InputReport> frame_message(const std::uint8_t* bytes, std::size_t count) {
    std::vector<InputReport> reports;
    if (bytes == nullptr)
        return reports;
    for (std::size_t offset = 0; offset < count;) {
        const std::size_t chunk = std::min(kHidPayloadMax, count - offset);
        InputReport report{};
        std::uint8_t header = static_cast<std::uint8_t>(chunk);
        if (offset == 0)
            header |= kPacketFirst;
        if (offset + chunk == count)
            header |= kPacketLast;
        report[0] = header;
        std::copy(bytes + offset, bytes + offset + chunk, report.begin() + 1);
        reports.push_back(report);
        offset += chunk;
    }
    return reports;
}

MessageAssembler::Result MessageAssembler::feed(const std::uint8_t* report, std::size_t length) {
    if (report == nullptr || length != kHidFeatureReportLength || report[0] != 0)
        return Result::kRefused;
    const std::uint8_t header = report[1];
    const std::size_t payload = header & kPacketLengthMask;
    const std::uint8_t* data = report + 2;

    if (header & kPacketFirst) {
        assembly_.assign(data, data + payload);
    } else if (!assembly_.empty() && assembly_.size() + payload <= kHidMessageMax) {
        assembly_.insert(assembly_.end(), data, data + payload);
    } else {
        // A continuation of nothing, or a message grown too long: both go.
        assembly_.clear();
    }
    if (assembly_.size() > kHidMessageMax)
        assembly_.clear();

    if ((header & kPacketLast) && !assembly_.empty()) {
        message_.swap(assembly_);
        assembly_.clear();
        return Result::kComplete;
    }
    return Result::kPartial;
}

bool HidFraming::set_feature(const std::uint8_t* report, std::size_t length) {
    switch (assembler_.feed(report, length)) {
    case MessageAssembler::Result::kRefused:
        return false;
    case MessageAssembler::Result::kComplete:
        device_.receive(assembler_.message().data(), assembler_.message().size());
        return true;
    case MessageAssembler::Result::kPartial:
        break;
    }
    return true;
}

bool HidFraming::take_reply(ReplyReports& out) {
    Reply reply;
    if (!device_.take_reply(reply))
        return false;
    out.delay_ms = reply.delay_ms;
    out.reports = frame_message(reply.bytes.data(), reply.bytes.size());
    out.pause_ms = 0;
    out.pause_before = 0;
    if (reply.pause_ms != 0 && reply.pause_at < reply.bytes.size()) {
        out.pause_ms = reply.pause_ms;
        out.pause_before = reply.pause_at / kHidPayloadMax;
    }
    return true;
}

void ReplySchedule::collect(HidFraming& framing, std::uint64_t now_ms) {
    ReplyReports reply;
    while (framing.take_reply(reply)) {
        std::uint64_t due = now_ms + reply.delay_ms;
        if (!pending_.empty() && pending_.back().due_ms > due)
            due = pending_.back().due_ms;
        for (std::size_t i = 0; i < reply.reports.size(); ++i) {
            if (reply.pause_ms != 0 && i == reply.pause_before)
                due += reply.pause_ms;
            pending_.push_back({due, reply.reports[i]});
        }
    }
}

bool ReplySchedule::pop_due(std::uint64_t now_ms, InputReport& out) {
    if (pending_.empty() || pending_.front().due_ms > now_ms)
        return false;
    out = pending_.front().report;
    pending_.pop_front();
    return true;
}

std::int64_t ReplySchedule::wait_ms(std::uint64_t now_ms) const {
    if (pending_.empty())
        return -1;
    const std::uint64_t due = pending_.front().due_ms;
    return due <= now_ms ? 0 : static_cast<std::int64_t>(due - now_ms);
}

} // namespace tolvex::emu
