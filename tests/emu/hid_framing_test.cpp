// The emulated reader's side of the HID packet link: input reports it
// sends, feature reports it takes, its report descriptor, and the timing a
// server applies. Where the library has its own half of the framing, the two
// halves are checked against each other.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "emu/device.h"
#include "emu/hid_framing.h"
#include "hid/hid_packet.h"
#include "hid/report_descriptor.h"

namespace tolvex::emu {
namespace {

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{1});
    return v;
}

// A feature report as the host writes it: report ID 0, header, payload.
std::vector<std::uint8_t> feature(std::uint8_t header, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> r(hid_packet::report_size, 0);
    r[1] = header;
    std::copy(payload.begin(), payload.end(), r.begin() + 2);
    return r;
}

// ------------------------------------------------------------ input side ---

struct FrameCase {
    std::size_t size;
    std::vector<std::uint8_t> headers;
};

TEST(HidFramingInput, MessagesBecomeReportsWithHeadersPayloadAndPadding) {
    const FrameCase cases[] = {
        {0, {}},
        {1, {0xC1}},
        {3, {0xC3}},
        {63, {0xFF}},
        {64, {0xBF, 0x41}},
        {126, {0xBF, 0x7F}},
        {127, {0xBF, 0x3F, 0x41}},
        {500, {0xBF, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x7B}},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        const std::vector<std::uint8_t> msg = counting(c.size);
        const std::vector<InputReport> reports = frame_message(msg.data(), msg.size());
        ASSERT_EQ(reports.size(), c.headers.size());
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < reports.size(); ++i) {
            const InputReport& r = reports[i];
            EXPECT_EQ(r[0], c.headers[i]) << "report " << i;
            const std::size_t len = r[0] & hid_packet::length_mask;
            joined.insert(joined.end(), r.begin() + 1, r.begin() + 1 + len);
            for (std::size_t k = 1 + len; k < r.size(); ++k)
                ASSERT_EQ(r[k], 0) << "padding of report " << i << " at " << k;
        }
        EXPECT_EQ(joined, msg);
    }
}

TEST(HidFramingInput, NullMessageGivesNoReport) {
    EXPECT_TRUE(frame_message(nullptr, 10).empty());
}

// ---------------------------------------------------------- feature side ---

struct Step {
    std::vector<std::uint8_t> report;
    MessageAssembler::Result result;
    std::vector<std::uint8_t> message; // checked on `complete`
};

struct AssemblyCase {
    const char* name;
    std::vector<Step> steps;
};

using R = MessageAssembler::Result;

std::vector<AssemblyCase> assembly_cases() {
    const std::vector<std::uint8_t> a63 = counting(63);
    std::vector<std::uint8_t> b63(63, 0xB0);
    std::vector<AssemblyCase> cases = {
        {"single packet", {{feature(0xC5, {1, 2, 3, 4, 5}), R::complete, {1, 2, 3, 4, 5}}}},
        {"first and last with nothing in it", {{feature(0xC0, {}), R::partial, {}}}},
        {"orphan continuations complete nothing",
         {{feature(0x03, {1, 2, 3}), R::partial, {}}, {feature(0x42, {4, 5}), R::partial, {}}}},
        {"a new first packet drops the message in progress",
         {{feature(0x83, {1, 2, 3}), R::partial, {}},
          {feature(0x82, {7, 8}), R::partial, {}},
          {feature(0x41, {9}), R::complete, {7, 8, 9}}}},
        {"all-zero report changes nothing",
         {{feature(0x82, {1, 2}), R::partial, {}},
          {std::vector<std::uint8_t>(hid_packet::report_size, 0), R::partial, {}},
          {feature(0x41, {3}), R::complete, {1, 2, 3}}}},
        {"refused reports leave the message in progress alone",
         {{feature(0x82, {1, 2}), R::partial, {}},
          {std::vector<std::uint8_t>(64, 0), R::refused, {}},
          {std::vector<std::uint8_t>(66, 0), R::refused, {}},
          {[] {
               auto r = feature(0x41, {0xEE});
               r[0] = 1; // report ID 1: not this device's
               return r;
           }(),
           R::refused,
           {}},
          {feature(0x41, {3}), R::complete, {1, 2, 3}}}},
    };

    // 1008 bytes, then one more full packet: beyond 1024, so the whole
    // message goes and its last packet completes nothing.
    AssemblyCase too_long{"1008 + 63 is dropped whole", {}};
    too_long.steps.push_back({feature(0xBF, a63), R::partial, {}});
    for (int i = 0; i < 15; ++i)
        too_long.steps.push_back({feature(0x3F, a63), R::partial, {}});
    too_long.steps.push_back({feature(0x7F, b63), R::partial, {}});
    cases.push_back(too_long);

    // Exactly 1024 bytes is a message.
    AssemblyCase full{"exactly 1024 is complete", {}};
    std::vector<std::uint8_t> whole;
    full.steps.push_back({feature(0xBF, a63), R::partial, {}});
    whole.insert(whole.end(), a63.begin(), a63.end());
    for (int i = 0; i < 15; ++i) {
        full.steps.push_back({feature(0x3F, a63), R::partial, {}});
        whole.insert(whole.end(), a63.begin(), a63.end());
    }
    const std::vector<std::uint8_t> tail(16, 0x7E);
    whole.insert(whole.end(), tail.begin(), tail.end());
    full.steps.push_back({feature(0x50, tail), R::complete, whole});
    cases.push_back(full);
    return cases;
}

TEST(HidFramingFeature, ReassemblyFollowsThePacketRules) {
    for (const AssemblyCase& c : assembly_cases()) {
        SCOPED_TRACE(c.name);
        MessageAssembler a;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const R got = a.feed(s.report.data(), s.report.size());
            ASSERT_EQ(static_cast<int>(got), static_cast<int>(s.result)) << "step " << i;
            if (got == R::complete) {
                EXPECT_EQ(a.message(), s.message) << "step " << i;
            }
        }
    }
}

TEST(HidFramingFeature, NullReportIsRefused) {
    MessageAssembler a;
    EXPECT_EQ(a.feed(nullptr, hid_packet::report_size), R::refused);
}

// The library's packet builder and the device's assembler agree for every
// size a command frame can have, and the device's input framing matches the
// library's layout once the host has put the report-ID byte in front.
TEST(HidFramingFeature, LibraryPacketsReassembleAndDeviceReportsMatchTheLibraryLayout) {
    for (std::uint32_t size : {1u, 2u, 62u, 63u, 64u, 125u, 126u, 127u, 500u, 512u, 1024u}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::vector<std::uint8_t> msg = counting(size);
        MessageAssembler a;
        std::vector<std::vector<std::uint8_t>> library_reports;
        R last = R::partial;
        for (std::uint32_t off = 0; off < size;) {
            std::vector<std::uint8_t> r(hid_packet::report_size);
            off += hid_packet::build_report(msg.data(), size, off, r.data());
            last = a.feed(r.data(), r.size());
            library_reports.push_back(r);
        }
        ASSERT_EQ(last, R::complete);
        EXPECT_EQ(a.message(), msg);

        const std::vector<InputReport> device_reports = frame_message(msg.data(), msg.size());
        ASSERT_EQ(device_reports.size(), library_reports.size());
        for (std::size_t i = 0; i < device_reports.size(); ++i)
            EXPECT_TRUE(std::equal(device_reports[i].begin(), device_reports[i].end(),
                                   library_reports[i].begin() + 1))
                << "report " << i;
    }
}

// ------------------------------------------------------------ descriptor ---

TEST(HidFramingDescriptor, VendorPageNoReportIdsAnd64ByteReports) {
    const ReportDescriptor d = hid_report_descriptor();
    ASSERT_NE(d.bytes, nullptr);
    ASSERT_GE(d.size, 3u);
    // Usage Page (0xFF00) first: a vendor-defined device, which no class
    // driver claims.
    EXPECT_EQ(d.bytes[0], 0x06);
    EXPECT_EQ(d.bytes[1], 0x00);
    EXPECT_EQ(d.bytes[2], 0xFF);

    report_descriptor::Lengths lengths{};
    ASSERT_TRUE(report_descriptor::parse(d.bytes, d.size, &lengths));
    EXPECT_FALSE(lengths.uses_report_ids);
    EXPECT_EQ(lengths.input, hid_packet::report_size);
    EXPECT_EQ(lengths.output, hid_packet::report_size);
    EXPECT_EQ(lengths.feature, hid_packet::report_size);

    // Walk the items: every one is whole, collections balance.
    int depth = 0;
    std::size_t i = 0;
    while (i < d.size) {
        const std::uint8_t prefix = d.bytes[i];
        ASSERT_NE(prefix, 0xFE) << "no long items";
        ASSERT_NE(prefix & 0xFC, 0x84) << "no Report ID item";
        const std::size_t data = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if ((prefix & 0xFC) == 0xA0)
            ++depth;
        if ((prefix & 0xFC) == 0xC0)
            --depth;
        i += 1 + data;
    }
    EXPECT_EQ(i, d.size);
    EXPECT_EQ(depth, 0);
}

// --------------------------------------------------- framing and model ---

std::string reply_text(const ReplyReports& reply) {
    std::string s;
    for (const InputReport& r : reply.reports)
        s.append(reinterpret_cast<const char*>(r.data() + 1), r[0] & hid_packet::length_mask);
    return s;
}

void send_frame(HidFraming& framing, const std::string& frame) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
    for (std::uint32_t off = 0; off < frame.size();) {
        std::uint8_t r[hid_packet::report_size];
        off += hid_packet::build_report(bytes, static_cast<std::uint32_t>(frame.size()), off, r);
        ASSERT_TRUE(framing.set_feature(r, sizeof r));
    }
}

TEST(HidFramingModel, EachReplyIsOneMessageInOrder) {
    Device device;
    HidFraming framing(device);
    ReplyReports reply;
    EXPECT_FALSE(framing.take_reply(reply));

    send_frame(framing, "\x1b"
                        "e"); // communication test
    send_frame(framing, "\x1b"
                        "v"); // firmware version
    ASSERT_TRUE(framing.take_reply(reply));
    EXPECT_EQ(reply_text(reply), "\x1b"
                                 "y");
    ASSERT_TRUE(framing.take_reply(reply));
    ASSERT_EQ(reply.reports.size(), 1u);
    EXPECT_EQ(reply_text(reply), "\x1b" + std::string(device.settings().firmware, 8));
    EXPECT_FALSE(framing.take_reply(reply));

    // A read reply longer than one packet still is one message.
    Card card;
    ASSERT_TRUE(track_from_text(1, std::string(60, 'A'), card.tracks[0]));
    ASSERT_TRUE(track_from_text(2, "1234567890123456789", card.tracks[1]));
    send_frame(framing, "\x1b"
                        "r");
    device.swipe(card);
    ASSERT_TRUE(framing.take_reply(reply));
    ASSERT_GE(reply.reports.size(), 2u);
    EXPECT_EQ(reply.reports.front()[0] & hid_packet::first_flag, hid_packet::first_flag);
    EXPECT_EQ(reply.reports.back()[0] & hid_packet::last_flag, hid_packet::last_flag);
    EXPECT_NE(reply_text(reply).find("%" + std::string(60, 'A') + "?"), std::string::npos);
}

TEST(HidFramingModel, ARefusedReportIsReportedAndReachesNoModel) {
    Device device;
    HidFraming framing(device);
    std::vector<std::uint8_t> r = feature(0xC2, {0x1b, 'e'});
    r[0] = 2;
    EXPECT_FALSE(framing.set_feature(r.data(), r.size()));
    EXPECT_FALSE(framing.set_feature(r.data(), 64));
    ReplyReports reply;
    EXPECT_FALSE(framing.take_reply(reply));
}

TEST(HidFramingModel, TimingFaultsBecomeDelayAndPause) {
    Device device;
    HidFraming framing(device);
    device.faults().delay_ms = 40;
    device.faults().pause_ms = 25;
    send_frame(framing, "\x1b"
                        "v");
    ReplyReports reply;
    ASSERT_TRUE(framing.take_reply(reply));
    EXPECT_EQ(reply.delay_ms, 40u);
    EXPECT_EQ(reply.pause_ms, 25u);
    EXPECT_EQ(reply.pause_before, 0u); // the pause falls inside the only packet
}

// -------------------------------------------------------------- schedule ---

TEST(HidFramingSchedule, RepliesGoOutInOrderAtTheirTime) {
    Device device;
    HidFraming framing(device);
    ReplySchedule s;
    InputReport r;
    EXPECT_EQ(s.wait_ms(0), -1);

    device.faults().delay_ms = 50;
    send_frame(framing, "\x1b"
                        "e");
    s.collect(framing, 1000);
    device.faults().delay_ms = 0;
    send_frame(framing, "\x1b"
                        "v");
    s.collect(framing, 1010);

    EXPECT_EQ(s.wait_ms(1010), 40);
    EXPECT_FALSE(s.pop_due(1049, r));
    ASSERT_TRUE(s.pop_due(1050, r));
    EXPECT_EQ(r[2], 'y');
    // The second reply asked for no delay but may not overtake the first.
    ASSERT_TRUE(s.pop_due(1050, r));
    EXPECT_EQ(r[0] & hid_packet::length_mask, 9);
    EXPECT_TRUE(s.empty());
}

TEST(HidFramingSchedule, APauseHoldsBackThePacketItFallsIn) {
    Device device;
    HidFraming framing(device);
    Card card;
    ASSERT_TRUE(track_from_text(1, std::string(70, 'B'), card.tracks[0]));
    send_frame(framing, "\x1b"
                        "r");
    device.faults().pause_ms = 100;
    device.swipe(card);
    ReplySchedule s;
    s.collect(framing, 0);
    InputReport r;
    // The model pauses after the first byte, inside the first packet: the
    // whole message waits.
    EXPECT_FALSE(s.pop_due(99, r));
    EXPECT_EQ(s.wait_ms(0), 100);
    int n = 0;
    while (s.pop_due(100, r))
        ++n;
    EXPECT_GE(n, 2);
}

} // namespace
} // namespace tolvex::emu
