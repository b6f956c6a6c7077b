#include "emu/hid_framing.h"

#include <algorithm>
#include <cstdint>

namespace tolvex::emu {

namespace {

// Usage page 0xFF00 (vendor), usage 1, one application collection; bytes of
// 0..255; 64 of them for each of input, output and feature. No Report ID
// item, so reports carry no ID byte on the wire.
constexpr std::uint8_t descriptor_bytes[] = {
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
    return {descriptor_bytes, sizeof descriptor_bytes};
}

std::vector<InputReport> frame_message(const std::uint8_t* bytes, std::size_t count) {
    std::vector<InputReport> reports;
    if (bytes == nullptr)
        return reports;
    // The model's replies are a few hundred bytes; the packet header's
    // arithmetic is the library's, in 32 bits.
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
    for (std::uint32_t offset = 0; offset < size;) {
        std::uint8_t packet[hid_packet::report_size];
        offset += hid_packet::build_report(bytes, size, offset, packet);
        InputReport report;
        std::copy(packet + 1, packet + hid_packet::report_size, report.begin());
        reports.push_back(report);
    }
    return reports;
}

MessageAssembler::Result MessageAssembler::feed(const std::uint8_t* report, std::size_t length) {
    if (report == nullptr || length != hid_packet::report_size || report[0] != 0)
        return Result::refused;
    const std::uint8_t header = report[1];
    const std::size_t payload = header & hid_packet::length_mask;
    const std::uint8_t* data = report + 2;

    if (header & hid_packet::first_flag) {
        assembly_.assign(data, data + payload);
    } else if (!assembly_.empty() && assembly_.size() + payload <= hid_packet::max_message) {
        assembly_.insert(assembly_.end(), data, data + payload);
    } else {
        // A continuation of nothing, or a message grown too long: both go.
        assembly_.clear();
    }
    if (assembly_.size() > hid_packet::max_message)
        assembly_.clear();

    if ((header & hid_packet::last_flag) && !assembly_.empty()) {
        message_.swap(assembly_);
        assembly_.clear();
        return Result::complete;
    }
    return Result::partial;
}

bool HidFraming::set_feature(const std::uint8_t* report, std::size_t length) {
    switch (assembler_.feed(report, length)) {
    case MessageAssembler::Result::refused:
        return false;
    case MessageAssembler::Result::complete:
        device_.receive(assembler_.message().data(), assembler_.message().size());
        return true;
    case MessageAssembler::Result::partial:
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
        out.pause_before = reply.pause_at / hid_packet::max_payload;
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
