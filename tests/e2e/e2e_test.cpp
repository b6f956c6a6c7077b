// End to end: the library's exports, as a host calls them, against the
// emulator on a serial line (a pseudo-terminal on Linux, a COM port mapped
// to one under Wine). The same source builds for both. The card reads,
// writes and erases that every transport runs are the shared table of
// tests/cards, linked into this program; what is the serial line's own
// (its faults and their deadlines) is here.
#include "tests/e2e/rig.h"
#include "tolvex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

const char kCard[] = R"({"format":1,"tracks":[{"text":"%B1234^TEST/CARD^2512?"},)"
                     R"({"text":";1234=2512?"},{"text":";0123456789?"}]})";
const char* const kTexts[3] = {"%B1234^TEST/CARD^2512?", ";1234=2512?", ";0123456789?"};

// width, parity, start and end sentinel of each track
const int kFormat[3][4] = {{7, 1, 5, 31}, {5, 1, 11, 15}, {5, 1, 11, 15}};

long ms_since(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls a retrieval until it gives something other than 0 or 2 s pass.
template <class F> int poll(F f) {
    const Clock::time_point start = Clock::now();
    int r = 0;
    while ((r = f()) == 0 && ms_since(start) < 2000)
        pause_ms(2);
    return r;
}

struct Texts {
    char t[3][122];
    Texts() { std::memset(t, 0x5A, sizeof t); }
    int get() { return MSR_Get_Read_Data(t[0], t[1], t[2]); }
};

struct Raws {
    unsigned char r[3][256];
    Raws() { std::memset(r, 0xA5, sizeof r); }
    int get() { return MSR_Get_RawRead_Data(r[0], r[1], r[2]); }
    std::string decode(int track) {
        char text[256];
        const int* f = kFormat[track];
        const int n = MSR_DecodeTrack(text, r[track], f[0], f[1], f[2], f[3]);
        return n > 0 ? std::string(text) : "(" + std::to_string(n) + ") " + text;
    }
};

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::rig_start(error)) << error;
    }
    void TearDown() override { e2e::rig_stop(); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new Environment);

void control(const std::string& line) {
    std::string answer;
    ASSERT_TRUE(e2e::rig_control(line, &answer)) << line << " -> " << answer;
}

class E2E : public ::testing::Test {
  protected:
    void SetUp() override {
        control("power-on");
        control(std::string("card ") + kCard);
        ASSERT_EQ(MSR_InitComm(e2e::rig_port(), 9600), 1) << e2e::rig_port();
    }
    void TearDown() override { MSR_ExitComm(); }

    void expect_sample_read() {
        ASSERT_EQ(MSR_Read(), MSR_OK);
        Texts got;
        ASSERT_EQ(poll([&] { return got.get(); }), MSR_OK);
        for (int t = 0; t < 3; ++t)
            EXPECT_STREQ(got.t[t], kTexts[t]) << "track " << t + 1;
    }
};

TEST_F(E2E, SingleShotCommands) {
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
    unsigned char version[10];
    std::memset(version, 0x5A, sizeof version);
    ASSERT_EQ(MSR_Get_Firmware_Version(version), MSR_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(version), "EMU-2.00");
    EXPECT_EQ(version[9], 0x5A);
    unsigned char model = 0;
    ASSERT_EQ(MSR_Get_Device_Model(&model), MSR_OK);
    EXPECT_EQ(model, '3');
    int a = -1, b = -1;
    ASSERT_EQ(MSR_Set_Leading_Zero(300, 9), MSR_OK); // 300 goes out as 44
    ASSERT_EQ(MSR_Check_Leading_Zero(&a, &b), MSR_OK);
    EXPECT_EQ(a, 44);
    EXPECT_EQ(b, 9);
    unsigned char co = 0;
    ASSERT_EQ(MSR_Set_LoCo(), MSR_OK);
    ASSERT_EQ(MSR_Get_CoStatus(&co), MSR_OK);
    EXPECT_EQ(co, 'L');
    EXPECT_EQ(MSR_Set_BPC(7, 5, 5), MSR_OK);
    EXPECT_EQ(MSR_Green_LED_On(), MSR_OK);
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
}

// Each fault gives its code within loose bounds, and the link works again
// once the fault is gone.
TEST_F(E2E, InjectedFaults) {
    enum Op { comm_test, firmware, read, raw_read, erase_status };
    const struct {
        const char* fault;
        Op op;
        int expected;
        long max_ms; // from the call that gave the result
    } cases[] = {
        {"silent", comm_test, MSR_ERR_RECEIVE, 1000},
        {"short", comm_test, MSR_ERR_RECEIVE, 1000},
        {"short", read, MSR_ERR_RECEIVE, 1000},
        {"short", raw_read, MSR_ERR_RECEIVE, 1000},
        {"short", erase_status, MSR_ERR_RECEIVE, 1000},
        {"garbage", comm_test, MSR_ERR_NO_ESC, 500},
        {"garbage", read, MSR_ERR_NO_ESC, 500},
        {"garbage", raw_read, MSR_ERR_NO_ESC, 500},
        {"garbage", erase_status, MSR_ERR_NO_ESC, 500},
        {"status", comm_test, MSR_ERR_REPLY, 500},
        {"status", read, MSR_ERR_STATUS, 500},
        {"status", raw_read, MSR_ERR_STATUS, 500},
        {"status", erase_status, MSR_WRITE_FAILED, 500},
        // 250 ms between the first two bytes: past the gap between bytes and
        // past the whole reply's time; 60 ms inside the 9-byte firmware reply
        // is within its whole time but not within the gap allowed.
        {"pause", comm_test, MSR_ERR_RECEIVE, 1000},
        {"pause", read, MSR_ERR_RECEIVE, 1000},
        {"pause=60", firmware, MSR_ERR_RECEIVE, 1000},
        {"overlong", read, MSR_ERR_TRACK, 500},
        {"leftover", comm_test, MSR_OK, 500},
        {"leftover", read, MSR_OK, 500},
        {"leftover", erase_status, MSR_OK, 500},
    };
    control("card-present on");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " op " + std::to_string(c.op));
        control(std::string("card ") + kCard);
        control(std::string("fault ") + c.fault);
        int result = 0;
        Clock::time_point start = Clock::now();
        Texts texts;
        Raws raws;
        unsigned char version[9];
        switch (c.op) {
        case comm_test:
            result = MSR_CommTest();
            break;
        case firmware:
            std::memset(version, 0x5A, sizeof version);
            result = MSR_Get_Firmware_Version(version);
            EXPECT_EQ(version[0], 0x5A); // nothing copied after a fault
            break;
        case read:
        case raw_read:
        case erase_status:
            ASSERT_EQ(c.op == read       ? MSR_Read()
                      : c.op == raw_read ? MSR_Raw_Read()
                                         : MSR_Erase(0),
                      MSR_OK);
            // Time the poll that takes the reply, not the wait for it.
            for (const Clock::time_point sent = Clock::now(); ms_since(sent) < 2000;) {
                start = Clock::now();
                result = c.op == read       ? texts.get()
                         : c.op == raw_read ? raws.get()
                                            : MSR_Get_Write_Erase_Status();
                if (result != 0)
                    break;
                pause_ms(1);
            }
            break;
        }
        const long took = ms_since(start);
        EXPECT_EQ(result, c.expected);
        EXPECT_LE(took, c.max_ms);
        if (std::strcmp(c.fault, "silent") == 0) {
            EXPECT_GE(took, 80); // a silent device is waited for, not given up at once
        }

        control("fault none");
        if (std::strncmp(c.fault, "pause", 5) == 0)
            pause_ms(300); // the rest of the paused reply is still on its way
        EXPECT_EQ(MSR_CommTest(), MSR_OK);
        expect_sample_read();
    }
}

TEST_F(E2E, SilentDeviceLeavesThePollAtZero) {
    control("card-present on");
    control("fault silent");
    ASSERT_EQ(MSR_Read(), MSR_OK);
    Texts got;
    const Clock::time_point start = Clock::now();
    while (ms_since(start) < 300)
        ASSERT_EQ(got.get(), MSR_NO_REPLY_YET);
    control("fault none");
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
    expect_sample_read();
}

} // namespace
