// The serial channel's logic (link/serial.cpp) over the fake port, through
// the serial transport's table: what it asks of the port, in which order,
// and what it refuses before the port is touched.
#include "link/serial.h"
#include "tests/support/serial_port_fake.h"
#include "tests/support/transport_calls.h"

#include <gtest/gtest.h>
#include <string>

namespace {

namespace fake = tolvex::test::serial_fake;
// The serial side of one link, on the fake port.
tolvex::SerialLink link;
const tolvex::test::TransportCalls serial{tolvex::serial_transport, &link};

class SerialLogic : public ::testing::Test {
  protected:
    void SetUp() override {
        serial.close();
        fake::reset();
    }
    void TearDown() override { serial.close(); }
    static std::string calls() { return fake::state().calls; }
};

struct TimingCase {
    uint32_t baud;
    uint32_t t; // the per-byte time the rate gives
};

class SerialTiming : public SerialLogic, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(SerialTiming, SettingsFollowThePerByteTime) {
    const TimingCase c = GetParam();
    ASSERT_EQ(serial.open("COM1", c.baud), 1);
    const tolvex::serial_port::Settings& s = fake::state().settings;
    EXPECT_EQ(s.baud_rate, c.baud);
    EXPECT_EQ(s.queue_size, 2048u);
    EXPECT_EQ(s.read_interval_ms, c.t + 20);
    EXPECT_EQ(s.read_per_byte_ms, c.t);
    EXPECT_EQ(s.read_constant_ms, 100u);
    // The write side is 20 ms a byte plus t, not the other way round.
    EXPECT_EQ(s.write_per_byte_ms, 20u);
    EXPECT_EQ(s.write_constant_ms, c.t);
    EXPECT_EQ(serial.byte_ms(), c.t) << "what a reply budget's deadline counts";
}

INSTANTIATE_TEST_SUITE_P(Rates, SerialTiming,
                         ::testing::Values(TimingCase{1, 14401}, TimingCase{300, 49},
                                           TimingCase{1200, 13}, TimingCase{2400, 7},
                                           TimingCase{4800, 4}, TimingCase{9600, 2},
                                           TimingCase{14400, 2}, TimingCase{14401, 1},
                                           TimingCase{115200, 1}, TimingCase{0xFFFFFFFFu, 1}));

TEST_F(SerialLogic, RefusesBeforeTouchingThePort) {
    const std::string name27(27, 'n');
    const std::string name28(28, 'n');
    const std::string name200(200, 'n');
    struct Case {
        const char* what;
        const char* name;
        uint32_t baud;
    };
    const Case cases[] = {
        {"baud 0", "COM1", 0},
        {"null name", nullptr, 9600},
        {"28 characters", name28.c_str(), 9600},
        {"200 characters", name200.c_str(), 9600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        EXPECT_EQ(serial.open(c.name, c.baud), 0);
        EXPECT_EQ(calls(), "");
        EXPECT_EQ(link.open, 0);
    }
    ASSERT_EQ(serial.open(name27.c_str(), 9600), 1);
    EXPECT_EQ(std::string(fake::state().name), name27);
}

TEST_F(SerialLogic, SecondOpenKeepsTheFirstPort) {
    ASSERT_EQ(serial.open("COM1", 9600), 1);
    EXPECT_EQ(serial.open("COM2", 19200), 1);
    EXPECT_EQ(serial.open(nullptr, 0), 1);
    EXPECT_EQ(calls(), "o");
    EXPECT_EQ(std::string(fake::state().name), "COM1");
    EXPECT_EQ(fake::state().settings.baud_rate, 9600u);

    serial.close();
    serial.close();
    EXPECT_EQ(calls(), "oc") << "a second close does nothing";
    EXPECT_EQ(link.open, 0);
    ASSERT_EQ(serial.open("COM2", 19200), 1);
    EXPECT_EQ(std::string(fake::state().name), "COM2");
}

TEST_F(SerialLogic, FailedOpenLeavesTheLinkClosed) {
    fake::state().open_result = false;
    EXPECT_EQ(serial.open("COM1", 9600), 0);
    EXPECT_EQ(link.open, 0);
    uint8_t byte = 0;
    EXPECT_EQ(serial.send(1, &byte), 0);
    EXPECT_EQ(serial.pending(), -1);
    EXPECT_EQ(calls(), "o");
    fake::state().open_result = true;
    EXPECT_EQ(serial.open("COM1", 9600), 1);
}

TEST_F(SerialLogic, ChannelWithNoPortOpenTouchesNothing) {
    uint8_t buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(serial.send(sizeof buf, buf), 0);
    EXPECT_EQ(serial.receive(sizeof buf, buf), 0);
    EXPECT_EQ(serial.receive(0, buf), 0);
    EXPECT_EQ(serial.pending(), -1);
    EXPECT_EQ(calls(), "");
}

TEST_F(SerialLogic, SendPurgesBothQueuesThenWrites) {
    ASSERT_EQ(serial.open("COM1", 9600), 1);
    const uint8_t frame[3] = {0x1B, 0x63, 0xFF};
    struct Case {
        const char* what;
        bool purge, write;
        int result;
        const char* calls;
    };
    const Case cases[] = {
        {"both succeed", true, true, 1, "pw"},
        {"purge fails: nothing written", false, true, 0, "p"},
        {"write fails", true, false, 0, "pw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fake::reset();
        fake::state().purge_result = c.purge;
        fake::state().write_result = c.write;
        EXPECT_EQ(serial.send(sizeof frame, frame), c.result);
        EXPECT_EQ(calls(), c.calls);
    }
    fake::reset();
    ASSERT_EQ(serial.send(sizeof frame, frame), 1);
    ASSERT_EQ(fake::state().written_count, 3u);
    EXPECT_EQ(fake::state().written[2], 0xFF);
}

TEST_F(SerialLogic, ReceiveAndPendingPassThePortsAnswer) {
    ASSERT_EQ(serial.open("COM1", 9600), 1);
    fake::reset();
    fake::state().read_bytes[0] = 0x1B;
    fake::state().read_bytes[1] = 'y';
    uint8_t got[2] = {};
    EXPECT_EQ(serial.receive(2, got), 1);
    EXPECT_EQ(fake::state().read_count, 2u);
    EXPECT_EQ(fake::state().read_wait_limit_ms, UINT32_MAX) << "only the port's own limits";
    EXPECT_EQ(got[1], 'y');
    EXPECT_EQ(serial.receive(2, got, 37), 1);
    EXPECT_EQ(fake::state().read_wait_limit_ms, 37u) << "a reply budget's time left";
    fake::state().read_result = false;
    EXPECT_EQ(serial.receive(2, got), 0);
    for (int p : {0, 7, -1}) {
        fake::state().pending_result = p;
        EXPECT_EQ(serial.pending(), p);
    }
    EXPECT_EQ(calls(), "rrrnnn");
}

} // namespace
