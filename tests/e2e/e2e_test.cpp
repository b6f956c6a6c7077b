// End to end: the library's exports, as a host calls them, against the
// emulator on a serial line (a pseudo-terminal on Linux, a COM port mapped
// to one under Wine). The same source builds for both. The card reads,
// writes and erases that every transport runs are the shared table of
// tests/cards, linked into this program; what is the serial line's own
// (its faults and their deadlines) is here.
#include "tests/cards/card_cases.h"
#include "tests/support/poll_reply.h"
#include "tests/support/read_buffers.h"
#include "tests/support/serial_rig.h"
#include "tolvex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The shared helpers: clock, control line, read buffers, polling.
using namespace tolvex::test;

const char kCard[] = R"({"format":1,"tracks":[{"text":"%B1234^TEST/CARD^2512?"},)"
                     R"({"text":";1234=2512?"},{"text":";0123456789?"}]})";
const char* const kTexts[3] = {"%B1234^TEST/CARD^2512?", ";1234=2512?", ";0123456789?"};

void pause_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

class E2E : public ::testing::Test {
  protected:
    void SetUp() override {
        control("power-on");
        control(std::string("card ") + kCard);
        ASSERT_EQ(MSR_InitComm(tolvex::test::rig_port(), 9600), 1) << tolvex::test::rig_port();
    }
    void TearDown() override { MSR_ExitComm(); }

    void expect_sample_read() {
        ASSERT_EQ(MSR_Read(), MSR_OK);
        Texts got;
        ASSERT_EQ(poll_reply([&] { return got.get(); }), MSR_OK);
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

// ---------------------------------------------------------------------------
// The tolvex_ additions: the trace, the reason of a failed open, the device
// listing and the HID open by path.

std::vector<std::string> trace_lines;
void TOLVEX_CALL collect(void* context, const char* line) {
    EXPECT_EQ(context, &trace_lines);
    trace_lines.push_back(line);
}

// The lines that contain `part`.
int lines_with(const std::string& part) {
    int n = 0;
    for (const std::string& l : trace_lines)
        n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
}

TEST_F(E2E, TraceShowsFramesAndRepliesAndHidesCardData) {
    trace_lines.clear();
    ASSERT_EQ(tolvex_trace_callback(collect, &trace_lines, 0), 1);
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
    ASSERT_EQ(trace_lines.size(), 2u);
    EXPECT_NE(trace_lines[0].find(" send 2: 1b 65"), std::string::npos) << trace_lines[0];
    EXPECT_NE(trace_lines[1].find(" recv 2: 1b 79"), std::string::npos) << trace_lines[1];
    // Lines begin with the seconds since the start: "0.001234 send ...".
    EXPECT_EQ(trace_lines[0].find("0."), 0u) << trace_lines[0];

    control("card-present on");
    expect_sample_read();
    ASSERT_EQ(MSR_Write("", "777", ""), MSR_OK);
    EXPECT_EQ(poll_reply([] { return MSR_Get_Write_Erase_Status(); }), MSR_OK);
    // Track characters: one receive each, shown as a length only; the write
    // frame keeps ESC "w".
    EXPECT_EQ(
        lines_with("recv 1: [1 bytes of card data]"),
        static_cast<int>(std::strlen(kTexts[0]) + std::strlen(kTexts[1]) + std::strlen(kTexts[2])));
    EXPECT_EQ(lines_with(" 25 42 31"), 0); // "%B1" of track 1
    EXPECT_EQ(lines_with("send 15: 1b 77 [13 bytes of card data]"), 1);
    EXPECT_EQ(lines_with("37 37 37"), 0);

    // With the data flag the characters show.
    trace_lines.clear();
    ASSERT_EQ(tolvex_trace_callback(collect, &trace_lines, TOLVEX_TRACE_DATA), 1);
    ASSERT_EQ(MSR_Write("", "777", ""), MSR_OK);
    EXPECT_EQ(lines_with("send 15: 1b 77 1b 73 1b 01 1b 02 37 37 37 1b 03 3f 1c"), 1);
    EXPECT_EQ(poll_reply([] { return MSR_Get_Write_Erase_Status(); }), MSR_OK);

    // Stopped: nothing more. A receive that gives up says so.
    ASSERT_EQ(tolvex_trace_callback(nullptr, nullptr, 0), 1);
    const size_t kept = trace_lines.size();
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
    EXPECT_EQ(trace_lines.size(), kept);
    control("fault silent");
    ASSERT_EQ(tolvex_trace_callback(collect, &trace_lines, 0), 1);
    EXPECT_EQ(MSR_CommTest(), MSR_ERR_RECEIVE);
    EXPECT_EQ(lines_with("recv 2: nothing (gave up)"), 1);
    ASSERT_EQ(tolvex_trace_callback(nullptr, nullptr, 0), 1);
    control("fault none");
}

TEST_F(E2E, TraceToAFile) {
    // A name of this run's own: ctest runs this program twice at once in
    // the same folder (against the in-process rig and against tolvex-emu).
    const std::string name =
        "tolvex-e2e-trace-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".txt";
    const char* path = name.c_str();
    ASSERT_EQ(tolvex_trace_file(path, 0), 1);
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
    ASSERT_EQ(tolvex_trace_file(nullptr, 0), 1); // closes the file
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
    std::FILE* f = std::fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char text[512] = {0};
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::remove(path);
    const std::string got(text, n);
    EXPECT_NE(got.find(" send 2: 1b 65\n"), std::string::npos) << got;
    EXPECT_NE(got.find(" recv 2: 1b 79\n"), std::string::npos) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 2) << got;
    EXPECT_EQ(tolvex_trace_file("no-such-folder/x/trace.txt", 0), 0);
}

TEST_F(E2E, LastOpenErrorSaysWhy) {
    char text[200];
    EXPECT_EQ(tolvex_last_open_error(text, sizeof text), 0); // the open of SetUp
    EXPECT_STREQ(text, "");
    MSR_ExitComm();

    // A port that is not there: the OS error and its text, with the name.
    const std::string none = std::string(tolvex::test::rig_port()).rfind("COM", 0) == 0
                                 ? "COM99"
                                 : "/dev/tolvex-no-such-port";
    EXPECT_EQ(MSR_InitComm(none.c_str(), 9600), 0);
    const int code = tolvex_last_open_error(text, sizeof text);
    EXPECT_GT(code, 0);
    EXPECT_EQ(std::string(text).rfind("open " + none + ": ", 0), 0u) << text;
    EXPECT_GT(std::strlen(text), none.size() + 7) << text;

    // Refusals without an OS error; a short buffer is cut and terminated.
    const struct {
        const char* name;
        unsigned baud;
        const char* text;
    } refusals[] = {
        {nullptr, 9600, "open: no port name"},
        {tolvex::test::rig_port(), 0, ": baud rate 0"},
        {"COM123456789012345678901234567890", 9600,
         "open COM123456789012345678901234567890: port name longer than 27 characters"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(MSR_InitComm(r.name, r.baud), 0);
        EXPECT_EQ(tolvex_last_open_error(text, sizeof text), -1);
        EXPECT_NE(std::string(text).find(r.text), std::string::npos) << text;
    }
    char small[6];
    std::memset(small, 0x5A, sizeof small);
    EXPECT_EQ(tolvex_last_open_error(small, 4), -1);
    EXPECT_EQ(std::string(small, 4), std::string(text, 3) + '\0');
    EXPECT_EQ(small[4], 0x5A);
    EXPECT_EQ(tolvex_last_open_error(nullptr, 10), -1);

    // HID by path: nothing there, and the listing's own form "HID:".
    EXPECT_EQ(tolvex_open_hid("HID:tolvex-no-such-reader"), 0);
    EXPECT_GT(tolvex_last_open_error(text, sizeof text), 0);
    EXPECT_EQ(std::string(text).rfind("open HID:tolvex-no-such-reader: ", 0), 0u) << text;
    EXPECT_EQ(MSR_CommTest(), MSR_ERR_SEND); // the HID transport stays selected

    ASSERT_EQ(MSR_InitComm(tolvex::test::rig_port(), 9600), 1);
    EXPECT_EQ(tolvex_last_open_error(text, sizeof text), 0);
    EXPECT_STREQ(text, "");
}

TEST_F(E2E, DeviceListing) {
    EXPECT_EQ(tolvex_list_devices(nullptr, 1), MSR_ERR_ARGUMENT);
    const int n = tolvex_list_devices(nullptr, 0);
    ASSERT_GE(n, 0);
    std::vector<tolvex_device_info> all(static_cast<size_t>(n) + 1);
    std::memset(all.data(), 0x5A, all.size() * sizeof all[0]);
    ASSERT_EQ(tolvex_list_devices(all.data(), n), n);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&all[static_cast<size_t>(n)])[0], 0x5A);
    bool found_rig = false;
    for (int i = 0; i < n; ++i) {
        const tolvex_device_info& d = all[static_cast<size_t>(i)];
        EXPECT_TRUE(d.kind == TOLVEX_DEVICE_SERIAL || d.kind == TOLVEX_DEVICE_HID);
        for (const char* s : {d.name, d.path, d.description, d.hardware_id, d.serial_number})
            EXPECT_LT(std::strlen(s), static_cast<size_t>(TOLVEX_NAME_SIZE));
        found_rig = found_rig || std::strcmp(d.name, tolvex::test::rig_port()) == 0;
    }
    // Under Wine the emulator is a mapped COM port, which is listed (a
    // pseudo-terminal on Linux is no serial port of the system's).
    if (std::string(tolvex::test::rig_port()).rfind("COM", 0) == 0) {
        EXPECT_TRUE(found_rig) << tolvex::test::rig_port();
    }
    // A short array takes what fits; the count is the whole.
    if (n > 0) {
        std::vector<tolvex_device_info> one(2);
        std::memset(one.data(), 0x5A, 2 * sizeof one[0]);
        EXPECT_EQ(tolvex_list_devices(one.data(), 1), n);
        EXPECT_STREQ(one[0].name, all[0].name);
        EXPECT_EQ(reinterpret_cast<unsigned char*>(&one[1])[0], 0x5A);
    }
    EXPECT_EQ(MSR_CommTest(), MSR_OK); // listing leaves the link alone
}

} // namespace
