// The HID packet link over the fake HID access: outgoing framing, the
// reassembly of incoming packets, receive and pending, the start and stop
// table, unplugging, and a host stop racing the reader's own stop.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "hid/hid_device.h"
#include "hid/hid_link.h"
#include "hid/hid_link_internal.h"
#include "hid_test_support.h"
#include "tests/support/hid_os_fake.h"
#include "tests/support/hid_reader.h"
#include "tests/support/transport_calls.h"

namespace tolvex {
namespace {

// The default link's HID side, which these tests drive directly.
HidLink& hl() {
    return default_hid_link();
}
// Its send, receive and pending, through the HID transport's table.
const test::TransportCalls hid_calls{hid_transport, &default_hid_link()};

namespace fake = tolvex::test::hid_fake;
using Bytes = std::vector<uint8_t>;
using tolvex::test::packet;
using tolvex::test::run;
using tolvex::test::wait_until;
using Clock = std::chrono::steady_clock;

void link_down() {
    hid_link_stop(hl());
    ASSERT_TRUE(wait_until([] { return !test::reader_held(hl()); }));
}

fake::DeviceId add(const std::string& path, uint16_t vendor = 0x0801, uint16_t product = 0x0003,
                   uint16_t input_length = 65) {
    fake::FakeDevice s;
    s.path = path;
    s.vendor_id = vendor;
    s.product_id = product;
    s.lengths.input = input_length;
    return fake::add_device(s);
}

void push(fake::DeviceId id, const Bytes& report) {
    fake::push_input(id, report.data(), static_cast<uint32_t>(report.size()));
}

Bytes take(uint32_t n) {
    Bytes out(n);
    EXPECT_EQ(hid_calls.receive(n, out.data()), 1);
    return out;
}

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        link_down();
        fake::reset();
        hid_calls.send(0, nullptr); // no message left from an earlier test
    }
    void TearDown() override {
        link_down();
        EXPECT_EQ(fake::open_handles(), 0) << "a device was left open";
        fake::reset();
    }
};

// ------------------------------------------------------------ sending ---

struct SendCase {
    uint32_t count;
    std::vector<uint8_t> headers;
};

class Sending : public LinkTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(Sending, CutsTheBlockInto65ByteFeatureReports) {
    const SendCase& c = GetParam();
    const fake::DeviceId dev = add("r");
    ASSERT_EQ(hl().device.Open(0, 0x0801, 0x0003), CHIDDevice::ok);
    const Bytes message = run(c.count, 7);
    EXPECT_EQ(hid_calls.send(c.count, message.data()), 1);
    const auto reports = fake::feature_reports(dev);
    ASSERT_EQ(reports.size(), c.headers.size());
    Bytes carried;
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& r = reports[i];
        ASSERT_EQ(r.size(), 65u);
        EXPECT_EQ(r[0], 0) << "report ID";
        EXPECT_EQ(r[1], c.headers[i]);
        const size_t n = r[1] & 0x3F;
        carried.insert(carried.end(), r.begin() + 2, r.begin() + 2 + static_cast<long>(n));
        for (size_t z = 2 + n; z < 65; ++z)
            EXPECT_EQ(r[z], 0) << "padding at " << z;
    }
    EXPECT_EQ(carried, message);
    hl().device.Close();
}

INSTANTIATE_TEST_SUITE_P(
    Framing, Sending,
    ::testing::Values(SendCase{0, {}}, SendCase{3, {0xC3}}, SendCase{63, {0xFF}},
                      SendCase{64, {0xBF, 0x41}}, SendCase{126, {0xBF, 0x7F}},
                      SendCase{500, {0xBF, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x3F, 0x7B}}),
    [](const ::testing::TestParamInfo<SendCase>& info) {
        return "bytes_" + std::to_string(info.param.count);
    });

// A device that refuses its second feature report.
class RefuseSecond : public fake::Model {
  public:
    bool feature_report(const uint8_t*, uint32_t) override { return ++calls != 2; }
    std::atomic<int> calls{0};
};

TEST_F(LinkTest, AFailedWriteEndsTheSendAtOnce) {
    const fake::DeviceId dev = add("r");
    RefuseSecond model;
    fake::set_model(dev, &model);
    ASSERT_EQ(hl().device.Open(0, 0x0801, 0x0003), CHIDDevice::ok);
    const Bytes message = run(200);
    EXPECT_EQ(hid_calls.send(200, message.data()), 0);
    EXPECT_EQ(model.calls.load(), 2) << "no report after the failed one";
    hl().device.Close();
    fake::set_model(dev, nullptr);
}

TEST_F(LinkTest, SendWithNoDeviceFailsButZeroBytesSucceed) {
    const Bytes message = run(3);
    EXPECT_EQ(hid_calls.send(3, message.data()), 0);
    EXPECT_EQ(hid_calls.send(0, message.data()), 1);
}

// ------------------------------------------------------- reassembly ---

struct Packet {
    uint8_t header;
    uint32_t length; // payload bytes actually filled in
    uint8_t first;
};

struct AssemblyCase {
    const char* name;
    std::vector<Packet> packets;
    Bytes published; // empty: nothing is published
};

// 16 packets of 63 bytes: a first and 15 continuations, 1008 bytes.
std::vector<Packet> packets_of_1008() {
    std::vector<Packet> p = {{0xBF, 63, 0}};
    for (int i = 1; i < 16; ++i)
        p.push_back({0x3F, 63, static_cast<uint8_t>(63 * i)});
    return p;
}

std::vector<Packet> with(std::vector<Packet> p, Packet last) {
    p.push_back(last);
    return p;
}

class Reassembly : public LinkTest, public ::testing::WithParamInterface<AssemblyCase> {};

// Fed straight to the reassembly, as the reader thread feeds it.
TEST_P(Reassembly, PublishesCompleteMessagesOnly) {
    const AssemblyCase& c = GetParam();
    const Bytes reset_report = packet(0xC0, 0); // ends any message in progress
    hid_accept_report(hl(), reset_report.data());
    for (const Packet& p : c.packets) {
        const Bytes r = packet(p.header, p.length, p.first);
        Bytes report(256, 0);
        std::copy(r.begin(), r.end(), report.begin());
        hid_accept_report(hl(), report.data());
    }
    EXPECT_EQ(hid_calls.pending(), static_cast<int>(c.published.size()));
    if (!c.published.empty()) {
        EXPECT_EQ(take(static_cast<uint32_t>(c.published.size())), c.published);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Framing, Reassembly,
    ::testing::Values(
        AssemblyCase{"single_packet", {{0xC5, 5, 1}}, run(5, 1)},
        AssemblyCase{"first_and_last_empty", {{0xC0, 0, 0}}, {}},
        AssemblyCase{"two_packets", {{0x83, 3, 1}, {0x42, 2, 4}}, run(5, 1)},
        AssemblyCase{"orphan_continuation_then_last", {{0x05, 5, 1}, {0x43, 3, 6}}, {}},
        AssemblyCase{
            "new_first_drops_the_partial", {{0x83, 3, 100}, {0x82, 2, 1}, {0x41, 1, 3}}, run(3, 1)},
        // A first packet that carries nothing starts no message.
        AssemblyCase{"empty_first_starts_nothing", {{0x80, 0, 0}, {0x43, 3, 1}}, {}},
        AssemblyCase{
            "zero_report_mid_message", {{0x83, 3, 1}, {0x00, 0, 0}, {0x42, 2, 4}}, run(5, 1)},
        AssemblyCase{"zero_report_alone", {{0x00, 0, 0}}, {}},
        AssemblyCase{"exactly_1024", with(packets_of_1008(), {0x50, 16, 0xF0}), run(1024, 0)},
        AssemblyCase{
            "beyond_1024_drops_the_message", with(packets_of_1008(), {0x7F, 63, 0xF0}), {}},
        // After a drop, a later last packet finds nothing to publish, and a
        // fresh message goes through.
        AssemblyCase{"after_a_drop",
                     with(with(with(packets_of_1008(), {0x3F, 63, 0}), {0x42, 2, 0}), {0xC2, 2, 9}),
                     run(2, 9)},
        AssemblyCase{"last_message_wins", {{0xC2, 2, 1}, {0xC3, 3, 50}}, run(3, 50)}),
    [](const ::testing::TestParamInfo<AssemblyCase>& info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------- receive and pending ---

void publish(const Bytes& message) {
    const Bytes reset_report = packet(0xC0, 0);
    hid_accept_report(hl(), reset_report.data());
    Bytes report(256, 0);
    for (uint32_t off = 0; off < message.size(); off += 63) {
        const uint32_t n = std::min<uint32_t>(63, static_cast<uint32_t>(message.size()) - off);
        report[1] = static_cast<uint8_t>((off == 0 ? 0x80 : 0) |
                                         (off + n == message.size() ? 0x40 : 0) | n);
        std::copy(message.begin() + off, message.begin() + off + n, report.begin() + 2);
        hid_accept_report(hl(), report.data());
    }
}

TEST_F(LinkTest, ReceiveConsumesAMessageFromTheFront) {
    publish(run(5, 1));
    EXPECT_EQ(hid_calls.pending(), 5);
    EXPECT_EQ(take(2), run(2, 1));
    EXPECT_EQ(hid_calls.pending(), 3);
    Bytes none(1);
    EXPECT_EQ(hid_calls.receive(0, none.data()), 1) << "zero bytes within a message";
    EXPECT_EQ(take(3), run(3, 3));
    EXPECT_EQ(hid_calls.pending(), 0);
    const auto start = Clock::now();
    EXPECT_EQ(hid_calls.receive(1, none.data()), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500))
        << "a consumed message gives nothing more, without waiting";
}

TEST_F(LinkTest, ReceiveOfMoreThanWaitsConsumesNothing) {
    publish(run(5, 1));
    Bytes buf(6);
    EXPECT_EQ(hid_calls.receive(6, buf.data()), 0);
    EXPECT_EQ(hid_calls.pending(), 5);
    EXPECT_EQ(take(5), run(5, 1));
}

TEST_F(LinkTest, SendDiscardsTheReplyNotYetTaken) {
    publish(run(5, 1));
    take(2);
    EXPECT_EQ(hid_calls.send(0, nullptr), 1);
    EXPECT_EQ(hid_calls.pending(), 0);
    // The read position went back to the start with it.
    publish(run(4, 20));
    EXPECT_EQ(take(4), run(4, 20));
}

// A message published while one is being consumed keeps the read position;
// a receive that would then run past the buffer's end fails instead.
TEST_F(LinkTest, AMessageReplacingAPartlyTakenOneNeverLeadsPastTheBuffer) {
    publish(run(5, 1));
    take(3);
    publish(run(1024, 0));
    EXPECT_EQ(hid_calls.pending(), 1024);
    Bytes buf(1024);
    EXPECT_EQ(hid_calls.receive(1024, buf.data()), 0);
    EXPECT_EQ(hid_calls.receive(1021, buf.data()), 1);
    EXPECT_EQ(buf[0], 3) << "taken from the unchanged position";
}

TEST_F(LinkTest, ReceiveGivesUpAfterAboutThreeSeconds) {
    Bytes buf(2);
    const auto start = Clock::now();
    EXPECT_EQ(hid_calls.receive(2, buf.data()), 0);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

// A reply budget's time left cuts the wait short; a longer one leaves the
// 3 s as they are.
TEST_F(LinkTest, ReceiveWaitEndsEarlierWithinAReplyBudget) {
    Bytes buf(2);
    auto start = Clock::now();
    EXPECT_EQ(hid_calls.receive(2, buf.data(), 50), 0);
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(45));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
    start = Clock::now();
    EXPECT_EQ(hid_calls.receive(2, buf.data(), 60000), 0);
    waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

// ------------------------------------------------- start and stop ---

TEST_F(LinkTest, StartOpensTheReaderAndMessagesFlow) {
    const fake::DeviceId dev = add("r");
    ASSERT_EQ(hid_link_start(hl()), HidStart::started);
    EXPECT_TRUE(test::reader_held(hl()));
    EXPECT_TRUE(fake::is_open(dev));
    // The reader reads with a time-out of 100 ms.
    EXPECT_TRUE(wait_until([dev] { return fake::last_read_timeout(dev) == 100u; }));
    push(dev, packet(0x83, 3, 1));
    push(dev, packet(0x42, 2, 4));
    Bytes buf(5);
    EXPECT_EQ(hid_calls.receive(5, buf.data()), 1);
    EXPECT_EQ(buf, run(5, 1));
    EXPECT_EQ(hid_link_stop(hl()), HidStop::ended);
    EXPECT_FALSE(test::reader_held(hl()));
    EXPECT_FALSE(fake::is_open(dev));
}

TEST_F(LinkTest, StartWithTwoMatchingDevicesOpensTheLater) {
    const fake::DeviceId a = add("a");
    add("mouse", 0x845E, 1);
    const fake::DeviceId b = add("b");
    ASSERT_EQ(hid_link_start(hl()), HidStart::started);
    EXPECT_FALSE(fake::is_open(a));
    EXPECT_TRUE(fake::is_open(b));
    EXPECT_EQ(fake::open_handles(), 1);
}

TEST_F(LinkTest, StartSkipsADeviceHeldByAnotherOpener) {
    const fake::DeviceId a = add("a");
    const fake::DeviceId b = add("b");
    fake::set_held(b, true);
    ASSERT_EQ(hid_link_start(hl()), HidStart::started);
    EXPECT_TRUE(fake::is_open(a));
    EXPECT_EQ(hid_link_stop(hl()), HidStop::ended);
    fake::set_held(a, true);
    EXPECT_EQ(hid_link_start(hl()), HidStart::failed);
    EXPECT_EQ(fake::open_handles(), 0);
}

TEST_F(LinkTest, StartWhileUpGivesTwoAndTheLinkStaysUp) {
    const fake::DeviceId dev = add("r");
    ASSERT_EQ(hid_link_start(hl()), HidStart::started);
    EXPECT_EQ(hid_link_start(hl()), HidStart::failed);
    EXPECT_TRUE(test::reader_held(hl()));
    EXPECT_TRUE(fake::is_open(dev));
    push(dev, packet(0xC1, 1, 9));
    EXPECT_TRUE(wait_until([] { return hid_calls.pending() == 1; }));
}

TEST_F(LinkTest, StopWhileDownGivesZero) {
    EXPECT_EQ(hid_link_stop(hl()), HidStop::none_ended);
    EXPECT_EQ(hid_link_stop(hl()), HidStop::none_ended);
}

// Devices whose reports the link cannot serve are refused at the start and
// not left open.
TEST_F(LinkTest, StartRefusesReportLengthsItCannotServe) {
    struct Case {
        uint16_t input;
        HidStart result;
    } const cases[] = {{0, HidStart::failed},    {1, HidStart::failed},   {2, HidStart::started},
                       {256, HidStart::started}, {257, HidStart::failed}, {1024, HidStart::failed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        fake::reset();
        add("r", 0x0801, 0x0003, c.input);
        EXPECT_EQ(hid_link_start(hl()), c.result);
        EXPECT_EQ(fake::open_handles(), c.result == HidStart::started ? 1 : 0);
        EXPECT_EQ(test::reader_held(hl()), c.result == HidStart::started);
        link_down();
    }
}

TEST_F(LinkTest, NoMatchingDeviceGivesTwo) {
    add("mouse", 0x845E, 1);
    add("keyboard", 0x845E, 2);
    EXPECT_EQ(hid_link_start(hl()), HidStart::failed);
    EXPECT_FALSE(test::reader_held(hl()));
    EXPECT_EQ(fake::open_handles(), 0);
    const Bytes frame = run(2);
    EXPECT_EQ(hid_calls.send(2, frame.data()), 0);
}

// Opening one reader by its path: the one named, whichever others there
// are, and refusals that say why.
TEST_F(LinkTest, StartByPathOpensThatReaderOnly) {
    const fake::DeviceId a = add("a");
    const fake::DeviceId b = add("b");
    ASSERT_EQ(hid_link_start_path(hl(), "a"), HidStart::started);
    EXPECT_TRUE(fake::is_open(a));
    EXPECT_FALSE(fake::is_open(b));
    EXPECT_TRUE(hid_link_start_failure(hl()).ok());
    push(a, packet(0xC1, 1, 9));
    EXPECT_TRUE(wait_until([] { return hid_calls.pending() == 1; }));
    EXPECT_EQ(hid_link_start_path(hl(), "b"), HidStart::failed); // one link at a time
    EXPECT_EQ(hid_link_start_failure(hl()).code, StatusCode::busy);
    link_down();

    const fake::DeviceId held = add("held");
    fake::set_held(held, true);
    add("mouse", 0x845E, 1);
    const fake::DeviceId tiny = add("tiny", 0x0801, 0x0003, 1);
    const struct {
        const char* path;
        StatusCode code;
        const char* reason;
    } refusals[] = {
        {"none", StatusCode::no_device, "open: no such device"},
        {"mouse", StatusCode::no_device, "the HID device there is not the card reader"},
        {"held", StatusCode::busy, "open: held by another opener"},
        {"tiny", StatusCode::unsupported, "input report length outside 2 to 256"},
        {nullptr, StatusCode::bad_argument, "no path"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(hid_link_start_path(hl(), r.path), HidStart::failed) << r.reason;
        EXPECT_EQ(hid_link_start_failure(hl()).code, r.code) << r.reason;
        EXPECT_STREQ(hid_link_start_failure(hl()).reason, r.reason);
        EXPECT_EQ(fake::open_handles(), 0) << r.reason;
        EXPECT_FALSE(test::reader_held(hl()));
    }
    // Without a path: the last reader that can be opened.
    fake::unplug(tiny);
    EXPECT_EQ(hid_link_start(hl()), HidStart::started);
    EXPECT_TRUE(fake::is_open(b));
}

// ------------------------------------------------------- unplugging ---

TEST_F(LinkTest, UnplugTakesTheLinkDownAndAReplugStartsAgain) {
    const fake::DeviceId dev = add("r");
    ASSERT_EQ(hid_link_start(hl()), HidStart::started);
    push(dev, packet(0xC2, 2, 5)); // queued before the unplug: still delivered
    fake::unplug(dev);
    ASSERT_TRUE(wait_until([] { return !test::reader_held(hl()); }));
    EXPECT_FALSE(fake::is_open(dev));
    EXPECT_EQ(hid_calls.pending(), 2);
    const Bytes frame = run(2);
    EXPECT_EQ(hid_calls.send(2, frame.data()), 0);
    EXPECT_EQ(hid_link_stop(hl()), HidStop::none_ended) << "nothing left to stop";

    const fake::DeviceId again = add("r");
    ASSERT_EQ(hid_link_start(hl()), HidStart::started);
    EXPECT_TRUE(fake::is_open(again));
    EXPECT_EQ(hid_calls.send(0, nullptr), 1);
    push(again, packet(0xC1, 1, 3));
    Bytes buf(1);
    EXPECT_EQ(hid_calls.receive(1, buf.data()), 1);
    EXPECT_EQ(buf[0], 3);
}

// The host stops the link just as the reader finds the device gone and
// stops it itself. Whichever runs first, the device is closed once, the
// reader released once, and the next start works.
TEST_F(LinkTest, HostStopRacingTheReadersOwnStop) {
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        fake::reset();
        const fake::DeviceId dev = add("r");
        ASSERT_EQ(hid_link_start(hl()), HidStart::started);
        if (round % 3 == 1)
            wait_until([&] { return fake::reads_waiting(dev) == 1; });
        fake::unplug(dev);
        if (round % 3 == 2)
            std::this_thread::yield();
        const HidStop r = hid_link_stop(hl());
        EXPECT_TRUE(r == HidStop::none_ended || r == HidStop::ended) << static_cast<int>(r);
        ASSERT_TRUE(wait_until([] { return !test::reader_held(hl()); }));
        EXPECT_EQ(fake::open_handles(), 0);
    }
    fake::reset();
    add("r");
    EXPECT_EQ(hid_link_start(hl()), HidStart::started);
}

// A stop ends the reader within its polls: it gives 1, never a forced end.
TEST_F(LinkTest, StopEndsTheReaderWithoutForce) {
    for (int round = 0; round < 20; ++round) {
        fake::reset();
        add("r");
        ASSERT_EQ(hid_link_start(hl()), HidStart::started);
        EXPECT_EQ(hid_link_stop(hl()), HidStop::ended);
        EXPECT_FALSE(test::reader_held(hl()));
    }
}

// A reader that does not end within the stop's polls: Win32 ends it
// forcibly; elsewhere it is kept, ends at its next check, and the next stop
// collects it, even though the device is closed by then, so that the link
// can start again. (The stalled read also outlasts the close's wait for it,
// so the stalled device's handle is left unreleased.)
TEST_F(LinkTest, AReaderThatOutlivesTheStopIsCollectedByTheNextStop) {
    const fake::DeviceId dev = add("r");
    ASSERT_EQ(hid_link_start(hl()), HidStart::started);
    fake::stall_reads(dev, true);
    ASSERT_TRUE(wait_until([&] { return fake::reads_waiting(dev) == 1; }));
    const HidStop first = hid_link_stop(hl());
    fake::stall_reads(dev, false);
    ASSERT_TRUE(first == HidStop::none_ended || first == HidStop::ended_forcibly)
        << static_cast<int>(first);
    EXPECT_EQ(test::reader_held(hl()), first == HidStop::none_ended);
    EXPECT_TRUE(wait_until([] {
        hid_link_stop(hl());
        return !test::reader_held(hl());
    }));
    fake::reset();
    add("r");
    EXPECT_EQ(hid_link_start(hl()), HidStart::started);
}

} // namespace
} // namespace tolvex
