// The link objects of the C API through the shared library's exports, as a
// host calls them, against emulated readers served in-process on
// pseudo-terminals: the blocking read and its reset when the wait ends
// without a card, cancelling from another thread, verify and its read-back,
// the name grammar, the unchecked open, the open's OS error and a reader that
// another link holds.
#include "tests/support/pty_reader.h"
#include "tolvex.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using tolvex::emu::Device;
using Emulator = tolvex::test::PtyReader;

const char* const* const card_text = tolvex::test::PtyReader::card_text;

struct LinkCloser {
    void operator()(tolvex_link* l) const { tolvex_close(l); }
};
using LinkPtr = std::unique_ptr<tolvex_link, LinkCloser>;

LinkPtr open_link(const std::string& name, int* result = nullptr, std::string* error = nullptr) {
    tolvex_link* l = reinterpret_cast<tolvex_link*>(1); // must come back NULL on failure
    char text[256] = "x";
    const int r = tolvex_open(name.c_str(), 9600, &l, text, sizeof text);
    if (result != nullptr)
        *result = r;
    if (error != nullptr)
        *error = text;
    if (r != MSR_OK)
        EXPECT_EQ(l, nullptr);
    else
        EXPECT_STREQ(text, "");
    return LinkPtr(r == MSR_OK ? l : nullptr);
}

constexpr uint8_t cmd_reset = 0x61;

TEST(Links, ReadsTheCardOnTheLink) {
    Emulator emu;
    emu.with_device([](Device& d) { d.settings().card_present = true; });
    LinkPtr link = open_link(emu.port());
    ASSERT_TRUE(link);
    char t[3][MSR_TRACK_TEXT_SIZE];
    ASSERT_EQ(tolvex_read(link.get(), 2000, t[0], t[1], t[2]), MSR_OK);
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ(t[i], card_text[i]);
    char name[64];
    EXPECT_EQ(tolvex_link_device(link.get(), name, sizeof name), TOLVEX_DEVICE_SERIAL);
    EXPECT_EQ(emu.port(), name);
}

// A wait that ends without a card, by its time or by a cancel from another
// thread, resets the device: the emulator no longer waits for a swipe.
TEST(Links, AWaitEndedWithoutACardResetsTheDevice) {
    Emulator emu;
    LinkPtr link = open_link(emu.port());
    ASSERT_TRUE(link);
    char t[3][MSR_TRACK_TEXT_SIZE];

    emu.clear_log();
    EXPECT_EQ(tolvex_read(link.get(), 100, t[0], t[1], t[2]), TOLVEX_TIMEOUT);
    EXPECT_TRUE(emu.wait_received(cmd_reset, 2000)) << "no reset after the timeout";

    emu.clear_log();
    std::atomic<bool> reading{false};
    std::thread canceller([&] {
        while (!reading.load())
            std::this_thread::yield();
        // Once the read frame has reached the emulator the wait is on.
        ASSERT_TRUE(emu.wait_received(0x72, 2000));
        tolvex_cancel(link.get());
    });
    reading = true;
    const auto start = Clock::now();
    EXPECT_EQ(tolvex_read(link.get(), -1, t[0], t[1], t[2]), TOLVEX_CANCELLED);
    const auto took = Clock::now() - start;
    canceller.join();
    EXPECT_LT(took, std::chrono::seconds(2)) << "the cancel did not end the wait";
    EXPECT_TRUE(emu.wait_received(cmd_reset, 2000)) << "no reset after the cancel";
    EXPECT_TRUE(emu.wait_received(0x72, 0));
    // The link works on after either.
    EXPECT_EQ(tolvex_comm_test(link.get()), MSR_OK);
    EXPECT_EQ(emu.pending(), tolvex::emu::Pending::none);
}

// A call after a reset first gives the reset's bytes their time on the
// line; a cancel that comes meanwhile is that call's.
TEST(Links, ACancelWhileTheLastResetSettlesEndsTheNextWait) {
    Emulator emu;
    LinkPtr link = open_link(emu.port());
    ASSERT_TRUE(link);
    char t[3][MSR_TRACK_TEXT_SIZE];
    ASSERT_EQ(tolvex_read(link.get(), 0, t[0], t[1], t[2]), TOLVEX_TIMEOUT);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tolvex_cancel(link.get());
    });
    EXPECT_EQ(tolvex_read(link.get(), 3000, t[0], t[1], t[2]), TOLVEX_CANCELLED);
    canceller.join();
}

// A cancel while no call runs is dropped: it does not end a later wait.
TEST(Links, ACancelWithNoCallRunningIsDropped) {
    Emulator emu;
    emu.with_device([](Device& d) { d.settings().card_present = true; });
    LinkPtr link = open_link(emu.port());
    ASSERT_TRUE(link);
    tolvex_cancel(link.get());
    char t[3][MSR_TRACK_TEXT_SIZE];
    EXPECT_EQ(tolvex_read(link.get(), 2000, t[0], t[1], t[2]), MSR_OK);
}

TEST(Links, VerifyTellsWhichTracksDiffer) {
    Emulator emu;
    emu.with_device([](Device& d) { d.settings().card_present = true; });
    LinkPtr link = open_link(emu.port());
    ASSERT_TRUE(link);
    EXPECT_EQ(tolvex_write(link.get(), "", "1234567890=1234", "", 2000, 1), MSR_OK);
    EXPECT_EQ(tolvex_last_mismatch(link.get()), 0);
    char t[3][MSR_TRACK_TEXT_SIZE];
    ASSERT_EQ(tolvex_read(link.get(), 2000, t[0], t[1], t[2]), MSR_OK);
    EXPECT_STREQ(t[1], ";1234567890=1234?");

    emu.with_device([](Device& d) { d.faults().miswrite = true; });
    EXPECT_EQ(tolvex_write(link.get(), "", ";555=55?", "777", 2000, 1), TOLVEX_VERIFY_MISMATCH);
    EXPECT_EQ(tolvex_last_mismatch(link.get()), 2 | 4);
    emu.with_device([](Device& d) { d.faults().miswrite = false; });

    EXPECT_EQ(tolvex_erase(link.get(), 2, 2000, 1), MSR_OK);
    EXPECT_EQ(tolvex_last_mismatch(link.get()), 0);
    EXPECT_EQ(tolvex_erase(link.get(), 0, 2000, 1), MSR_ERR_ARGUMENT);
}

TEST(Links, AReaderThatAnotherLinkHoldsIsBusy) {
    Emulator emu;
    LinkPtr first = open_link(emu.port());
    ASSERT_TRUE(first);
    int r = 0;
    std::string error;
    LinkPtr second = open_link(emu.port(), &r, &error);
    EXPECT_FALSE(second);
    EXPECT_EQ(r, TOLVEX_BUSY) << error;
    EXPECT_NE(error, "");
    first.reset();
    LinkPtr again = open_link(emu.port());
    EXPECT_TRUE(again);
}

// Each link has its own trace, off until started; the default link's is
// apart from both. Card data shows as its length.
void TOLVEX_CALL keep_line(void* context, const char* line) {
    static_cast<std::vector<std::string>*>(context)->push_back(line);
}

TEST(Links, EachLinkTracesOnItsOwn) {
    Emulator one, two;
    one.with_device([](Device& d) { d.settings().card_present = true; });
    LinkPtr a = open_link(one.port());
    LinkPtr b = open_link(two.port());
    ASSERT_TRUE(a && b);
    std::vector<std::string> lines_a, lines_default;
    ASSERT_EQ(tolvex_link_trace_callback(a.get(), keep_line, &lines_a, 0), MSR_OK);
    ASSERT_EQ(tolvex_trace_callback(keep_line, &lines_default, 0), 1);
    EXPECT_EQ(tolvex_comm_test(b.get()), MSR_OK);
    EXPECT_TRUE(lines_a.empty()) << "the other link's command in this link's trace";
    EXPECT_EQ(tolvex_comm_test(a.get()), MSR_OK);
    ASSERT_EQ(lines_a.size(), 2u);
    EXPECT_NE(lines_a[0].find("send 2: 1b 65"), std::string::npos) << lines_a[0];
    EXPECT_NE(lines_a[1].find("recv 2: 1b 79"), std::string::npos) << lines_a[1];
    char t[3][MSR_TRACK_TEXT_SIZE];
    lines_a.clear();
    ASSERT_EQ(tolvex_read(a.get(), 2000, t[0], t[1], t[2]), MSR_OK);
    std::string all;
    for (const std::string& l : lines_a)
        all += l + "\n";
    EXPECT_EQ(all.find("4000001234567899"), std::string::npos) << all;
    EXPECT_NE(all.find("bytes of card data"), std::string::npos) << all;
    EXPECT_TRUE(lines_default.empty()) << "a link's commands in the default link's trace";
    ASSERT_EQ(tolvex_link_trace_callback(a.get(), nullptr, nullptr, 0), MSR_OK);
    tolvex_trace_callback(nullptr, nullptr, 0);
    lines_a.clear();
    EXPECT_EQ(tolvex_comm_test(a.get()), MSR_OK);
    EXPECT_TRUE(lines_a.empty()) << "traced after the trace stopped";
}

TEST(Links, RefusedNamesAndArguments) {
    tolvex_link* l = reinterpret_cast<tolvex_link*>(1);
    EXPECT_EQ(tolvex_open(nullptr, 9600, &l, nullptr, 0), MSR_ERR_ARGUMENT);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(tolvex_open("x", 9600, nullptr, nullptr, 0), MSR_ERR_ARGUMENT);
    int r = 0;
    std::string error;
    EXPECT_FALSE(open_link("/dev/tolvex-no-such-port", &r, &error));
    EXPECT_EQ(r, TOLVEX_OPEN_FAILED);
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    EXPECT_FALSE(open_link("hid-sn:no-such-reader", &r, &error));
    EXPECT_EQ(r, TOLVEX_NO_DEVICE) << error;
    char t[MSR_TRACK_TEXT_SIZE];
    EXPECT_EQ(tolvex_read(nullptr, 0, t, t, t), MSR_ERR_ARGUMENT);
    EXPECT_EQ(tolvex_comm_test(nullptr), MSR_ERR_ARGUMENT);
    tolvex_cancel(nullptr);
    tolvex_close(nullptr);
}

// A device that does not answer is not opened.
TEST(Links, ASilentDeviceIsNotOpened) {
    Emulator emu;
    emu.with_device([](Device& d) { d.faults().silent = true; });
    int r = 0;
    std::string error;
    EXPECT_FALSE(open_link(emu.port(), &r, &error));
    EXPECT_EQ(r, MSR_ERR_RECEIVE);
    EXPECT_NE(error.find("no answer from the device on"), std::string::npos) << error;
}

// The card a verify read back is the host's once, in the buffers of the
// read of its kind; then it is gone, as it is after the next command.
TEST(Links, AVerifyHandsOverTheCardReadBackOnce) {
    Emulator emu;
    emu.with_device([](Device& d) { d.settings().card_present = true; });
    LinkPtr link = open_link(emu.port());
    ASSERT_TRUE(link);
    char t[3][MSR_TRACK_TEXT_SIZE], card[3][MSR_TRACK_TEXT_SIZE];
    unsigned char b[3][MSR_RAW_TRACK_SIZE], raw_card[3][MSR_RAW_TRACK_SIZE];
    EXPECT_EQ(tolvex_last_read_back(link.get(), t[0], t[1], t[2]), MSR_ERR_RECEIVE) << "no verify";
    EXPECT_EQ(tolvex_last_read_back(nullptr, t[0], t[1], t[2]), MSR_ERR_ARGUMENT);

    emu.with_device([](Device& d) { d.faults().miswrite = true; });
    ASSERT_EQ(tolvex_write(link.get(), "", ";555=55?", "777", 2000, 1), TOLVEX_VERIFY_MISMATCH);
    EXPECT_EQ(tolvex_last_read_back(link.get(), t[0], nullptr, t[2]), MSR_ERR_ARGUMENT);
    EXPECT_EQ(tolvex_last_raw_read_back(link.get(), b[0], b[1], b[2]), MSR_ERR_RECEIVE)
        << "a text read-back given as raw";
    ASSERT_EQ(tolvex_last_read_back(link.get(), t[0], t[1], t[2]), MSR_OK);
    EXPECT_EQ(tolvex_last_read_back(link.get(), t[0], t[1], t[2]), MSR_ERR_RECEIVE)
        << "fetched twice";
    ASSERT_EQ(tolvex_read(link.get(), 2000, card[0], card[1], card[2]), MSR_OK);
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ(t[i], card[i]) << "track " << i + 1;
    EXPECT_STRNE(t[1], ";555=55?");

    unsigned char w[3][MSR_RAW_TRACK_SIZE] = {{3, 0x21, 0x43, 0x65}, {2, 0x12, 0x34}, {0}};
    ASSERT_EQ(tolvex_write_raw(link.get(), w[0], w[1], w[2], 2000, 1), TOLVEX_VERIFY_MISMATCH);
    EXPECT_EQ(tolvex_last_read_back(link.get(), t[0], t[1], t[2]), MSR_ERR_RECEIVE)
        << "a raw read-back given as text";
    ASSERT_EQ(tolvex_last_raw_read_back(link.get(), b[0], b[1], b[2]), MSR_OK);
    EXPECT_EQ(tolvex_last_raw_read_back(link.get(), b[0], b[1], b[2]), MSR_ERR_RECEIVE);
    ASSERT_EQ(tolvex_read_raw(link.get(), 2000, raw_card[0], raw_card[1], raw_card[2]), MSR_OK);
    EXPECT_GT(raw_card[1][0], 0);
    for (int i = 0; i < 3; ++i) // the count, then as many bytes
        EXPECT_EQ(std::memcmp(b[i], raw_card[i], size_t(raw_card[i][0]) + 1), 0)
            << "track " << i + 1;

    // A read-back is gone at the next command; a matching verify keeps one too.
    emu.with_device([](Device& d) { d.faults().miswrite = true; });
    ASSERT_EQ(tolvex_write(link.get(), "", ";555=55?", "", 2000, 1), TOLVEX_VERIFY_MISMATCH);
    EXPECT_EQ(tolvex_last_mismatch(link.get()), 2); // sends nothing: kept
    EXPECT_EQ(tolvex_comm_test(link.get()), MSR_OK);
    EXPECT_EQ(tolvex_last_read_back(link.get(), t[0], t[1], t[2]), MSR_ERR_RECEIVE)
        << "kept past the next command";
    emu.with_device([](Device& d) { d.faults().miswrite = false; });
    ASSERT_EQ(tolvex_write(link.get(), "", "1234567890=1234", "", 2000, 1), MSR_OK);
    ASSERT_EQ(tolvex_last_read_back(link.get(), t[0], t[1], t[2]), MSR_OK)
        << "a verify that matched";
    EXPECT_STREQ(t[1], ";1234567890=1234?");
    emu.with_device([](Device& d) { d.faults().miswrite = true; });
    ASSERT_EQ(tolvex_write(link.get(), "", ";555=55?", "", 2000, 1), TOLVEX_VERIFY_MISMATCH);
    EXPECT_EQ(tolvex_write(link.get(), "", ";1?", "", 2000, 0), MSR_OK);
    EXPECT_EQ(tolvex_last_read_back(link.get(), t[0], t[1], t[2]), MSR_ERR_RECEIVE)
        << "kept past a write without verify";
}

// tolvex_last_open_error gives the calling thread's last tolvex_open, with
// the OS error of the step that failed; the default link's record stays
// for a thread whose latest open is MSR_InitComm.
TEST(Links, TheLastOpenErrorIsTheCallingThreads) {
    const std::string missing = "/dev/tolvex-no-such-port";
    EXPECT_FALSE(open_link(missing));
    char text[256];
    EXPECT_EQ(tolvex_last_open_error(text, sizeof text), ENOENT);
    EXPECT_EQ(std::string(text), "open " + missing + ": No such file or directory");

    int other_code = 0;
    std::string other_text;
    std::thread([&] {
        char words[256];
        EXPECT_FALSE(open_link("/dev/null"));
        other_code = tolvex_last_open_error(words, sizeof words);
        other_text = words;
    }).join();
    EXPECT_GT(other_code, 0);
    EXPECT_NE(other_code, ENOENT);
    EXPECT_EQ(other_text.rfind("open /dev/null: ", 0), 0u) << other_text;
    EXPECT_EQ(tolvex_last_open_error(text, sizeof text), ENOENT) << "another thread's open";
    EXPECT_EQ(std::string(text), "open " + missing + ": No such file or directory");

    // A thread that never called tolvex_open has the default link's record.
    const std::string init_missing = "/dev/tolvex-no-such-port-2";
    std::thread([&] {
        EXPECT_EQ(MSR_InitComm(init_missing.c_str(), 9600), 0);
        char words[256];
        EXPECT_EQ(tolvex_last_open_error(words, sizeof words), ENOENT);
        EXPECT_EQ(std::string(words), "open " + init_missing + ": No such file or directory");
    }).join();
    EXPECT_EQ(tolvex_last_open_error(text, sizeof text), ENOENT);
    EXPECT_EQ(std::string(text), "open " + missing + ": No such file or directory")
        << "this thread's own open is its latest";

    // The latest of the two on this thread wins, either way.
    EXPECT_EQ(MSR_InitComm(init_missing.c_str(), 9600), 0);
    EXPECT_EQ(tolvex_last_open_error(text, sizeof text), ENOENT);
    EXPECT_EQ(std::string(text), "open " + init_missing + ": No such file or directory");
    Emulator emu;
    emu.with_device([](Device& d) { d.faults().silent = true; });
    EXPECT_FALSE(open_link(emu.port()));
    EXPECT_EQ(tolvex_last_open_error(text, sizeof text), -1) << "no OS error: it did not answer";
    EXPECT_NE(std::string(text).find("no answer from the device on"), std::string::npos) << text;
    emu.with_device([](Device& d) { d.faults().silent = false; });
    EXPECT_TRUE(open_link(emu.port()));
    EXPECT_EQ(tolvex_last_open_error(text, sizeof text), 0);
    EXPECT_STREQ(text, "");
}

// Opened unchecked, a device that does not answer is opened; the host's
// own communication test then fails.
TEST(Links, ASilentDeviceOpensUnchecked) {
    Emulator emu;
    emu.with_device([](Device& d) { d.faults().silent = true; });
    EXPECT_FALSE(open_link(emu.port()));
    tolvex_link* l = nullptr;
    char error[256] = "x";
    ASSERT_EQ(tolvex_open_unchecked(emu.port().c_str(), 9600, &l, error, sizeof error), MSR_OK)
        << error;
    LinkPtr link(l);
    EXPECT_STREQ(error, "");
    EXPECT_EQ(tolvex_comm_test(link.get()), MSR_ERR_RECEIVE);
    emu.with_device([](Device& d) { d.faults().silent = false; });
    EXPECT_EQ(tolvex_comm_test(link.get()), MSR_OK);

    l = reinterpret_cast<tolvex_link*>(1);
    EXPECT_EQ(tolvex_open_unchecked("/dev/tolvex-no-such-port", 9600, &l, error, sizeof error),
              TOLVEX_OPEN_FAILED);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(tolvex_last_open_error(nullptr, 0), ENOENT);
    EXPECT_EQ(tolvex_open_unchecked(nullptr, 9600, &l, error, sizeof error), MSR_ERR_ARGUMENT);
}

// tolvex_open_ex hands the failure's OS error back with the call, for a host
// that looks at it on another thread than the one that opened.
TEST(Links, OpenExGivesTheOsErrorWithTheCall) {
    Emulator emu;
    tolvex_link* l = reinterpret_cast<tolvex_link*>(1);
    char error[256] = "";
    int os_error = 12345;
    int r = MSR_OK;
    std::thread([&] {
        r = tolvex_open_ex("/dev/tolvex-no-such-port", 9600, 0, &l, error, sizeof error, &os_error);
    }).join();
    EXPECT_EQ(r, TOLVEX_OPEN_FAILED);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(os_error, ENOENT);
    EXPECT_NE(std::string(error).find("No such file or directory"), std::string::npos) << error;

    emu.with_device([](Device& d) { d.faults().silent = true; });
    ASSERT_EQ(tolvex_open_ex(emu.port().c_str(), 9600, TOLVEX_OPEN_UNCHECKED, &l, error,
                             sizeof error, &os_error),
              MSR_OK)
        << error;
    LinkPtr link(l);
    EXPECT_EQ(os_error, 0);
    EXPECT_EQ(tolvex_comm_test(link.get()), MSR_ERR_RECEIVE);
    emu.with_device([](Device& d) { d.faults().silent = false; });

    EXPECT_EQ(tolvex_open_ex(emu.port().c_str(), 9600, 2, &l, error, sizeof error, &os_error),
              MSR_ERR_ARGUMENT);
    EXPECT_EQ(l, nullptr);
    EXPECT_EQ(os_error, -1);
}

} // namespace
