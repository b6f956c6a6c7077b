// The serial reader on a real USB stack: a static program run inside the
// test VM on the full kernel (run-vm.sh --kernel full). It makes the
// emulated reader a CDC-ACM gadget on dummy_udc.1 (emu/usb_gadget_linux.h)
// and opens it, as a host does, through the kernel's cdc-acm driver as
// /dev/ttyACMN: the shared card table at each rate the UART table uses, the
// listing and the probe, and the reader unplugged at each point of its work.
//
// What cdc-acm does that a UART does not, and the library meets: the line
// rate is only a request sent to the device (every rate is taken, none
// slows the link); TIOCOUTQ counts whole USB write buffers, not bytes; an
// unplug hangs the terminal up (poll gives POLLHUP, read 0, write and ioctl
// EIO) and the node goes; a device plugged in again while the old node is
// still held comes back under the next number.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "emu/control.h"
#include "emu/usb_gadget_linux.h"
#include "tests/cards/card_cases.h"
#include "tests/support/poll_reply.h"
#include "tests/support/process_counts.h"
#include "tolvex.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvex::emu::Device;
using tolvex::test::kCardText;
using tolvex::test::poll_reply;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Looks every 10 ms: the VM's one processor also runs the enumeration.
template <class F> bool eventually(F f, int limit_ms = 3000) {
    const Clock::time_point start = Clock::now();
    while (!f()) {
        if (ms_since(start) >= limit_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

Device& model() {
    static Device device;
    return device;
}

tolvex::emu::UsbSerialServer& server() {
    static tolvex::emu::UsbSerialServer the_server(model());
    return the_server;
}

// The host's node of the served reader ("/dev/ttyACM0"), found as a host
// finds it: the listed serial port with the reader's serial number.
std::string reader_port() {
    std::vector<tolvex_device_info> all(64);
    const int n = tolvex_list_devices(all.data(), static_cast<int>(all.size()));
    const std::string serial = tolvex::emu::usb_serial_identity().serial_number;
    for (int i = 0; i < n && i < 64; ++i) {
        const tolvex_device_info& d = all[static_cast<size_t>(i)];
        if (d.kind == TOLVEX_DEVICE_SERIAL && serial == d.serial_number &&
            access(d.path, R_OK | W_OK) == 0)
            return d.path;
    }
    return "";
}

bool holds_acm() {
    DIR* dir = opendir("/proc/self/fd");
    bool holds = false;
    while (dir != nullptr && !holds) {
        dirent* e = readdir(dir);
        if (e == nullptr)
            break;
        char target[256];
        const ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target,
                                   sizeof target - 1);
        holds = n > 0 && std::strncmp(target, "/dev/ttyACM", 11) == 0;
    }
    if (dir != nullptr)
        closedir(dir);
    return holds;
}

bool unplug() {
    return server().unplug() && eventually([] { return reader_port().empty(); });
}

bool replug() {
    return server().replug() && eventually([] { return !reader_port().empty(); }, 5000);
}

unsigned current_baud = 9600;
std::string current_port;

bool control(const std::string& line, std::string* answer) {
    std::string said;
    server().with_device([&](Device& d) { said = tolvex::emu::apply_control(d, line); });
    if (answer != nullptr)
        *answer = said;
    return said == "ok";
}

tolvex::emu::Card sample_card() {
    tolvex::emu::Card card;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(tolvex::emu::track_from_text(i + 1, kCardText[i], card.tracks[i]));
    return card;
}

void fresh_device(bool card_present, std::uint32_t delay_ms = 0) {
    server().with_device([&](Device& d) {
        d.power_on();
        d.card() = sample_card();
        d.settings().card_present = card_present;
        d.faults().delay_ms = delay_ms;
    });
}

struct Texts {
    char t[3][MSR_TRACK_TEXT_SIZE];
    int get() { return MSR_Get_Read_Data(t[0], t[1], t[2]); }
};

int comm_test() {
    return MSR_CommTest();
}

int read_card() {
    const int sent = MSR_Read();
    if (sent != MSR_OK)
        return sent - 100;
    Texts texts;
    return poll_reply([&] { return texts.get(); });
}

int write_status() {
    const int sent = MSR_Write("%A?", ";1?", ";2?");
    if (sent != MSR_OK)
        return sent - 100;
    return poll_reply([] { return MSR_Get_Write_Erase_Status(); });
}

class UsbSerial : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(server().device_node().empty()) << server().error();
        port_ = reader_port();
        ASSERT_FALSE(port_.empty()) << "no ttyACM node for the reader";
    }
    void TearDown() override { MSR_ExitComm(); }
    std::string port_;
};

// cdc-acm made the node: the listing shows it with its USB ids, serial
// number and product, and a probe (open, communication test) finds it.
TEST_F(UsbSerial, TheListingShowsTheUsbReaderAndAProbeFindsIt) {
    std::vector<tolvex_device_info> all(64);
    const int n = tolvex_list_devices(all.data(), 64);
    const tolvex::emu::UsbIdentity id = tolvex::emu::usb_serial_identity();
    const tolvex_device_info* reader = nullptr;
    for (int i = 0; i < n && i < 64; ++i)
        if (port_ == all[static_cast<size_t>(i)].path)
            reader = &all[static_cast<size_t>(i)];
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(port_.rfind("/dev/ttyACM", 0), 0u) << port_;
    EXPECT_EQ(reader->vendor_id, id.vendor_id);
    EXPECT_EQ(reader->product_id, id.product_id);
    EXPECT_NE(std::string(reader->description).find(id.product), std::string::npos)
        << reader->description;
    std::printf("[ listed   ] %s  %s  [%04x:%04x]  serial %s  (%s)\n", reader->name,
                reader->description, reader->vendor_id, reader->product_id, reader->serial_number,
                reader->hardware_id);
    fresh_device(true);
    ASSERT_EQ(MSR_InitComm(reader->name, 9600), 1);
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
}

// cdc-acm's TIOCOUTQ counts whole USB write buffers until the device has
// taken them, which it does at the bus's speed: a send must not read that
// as bytes still to go at the line rate and wait out its whole deadline
// (at 1200 baud, 13 ms + 20 ms a byte: over 2 s for this frame).
TEST_F(UsbSerial, ASendIsDoneWhenTheDeviceHasItNotAtTheLineRatesEstimate) {
    fresh_device(false);
    ASSERT_EQ(MSR_InitComm(port_.c_str(), 1200), 1);
    const std::string t1(76, 'A'), t2(37, '1');
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(MSR_Write(("%" + t1 + "?").c_str(), (";" + t2 + "?").c_str(), ""), MSR_OK);
    const long long took = ms_since(start);
    std::printf("[ measured ] a 120-byte send at 1200 baud: %lld ms\n", took);
    EXPECT_LT(took, 1000);
}

// ------------------------------------------------------ plug and unplug ---

// As over HID (hid_card_cases.cpp), with the serial link's results: a
// command waiting for its reply, and a poll whose reply is cut off half
// gives MSR_ERR_RECEIVE once the hang-up is seen; a poll in progress gives
// MSR_PENDING_UNAVAILABLE (the count cannot be read from a hung-up port);
// later commands MSR_ERR_SEND.
enum class UnplugAt { before, after_ms, mid_reply };

struct UnplugCase {
    const char* name;
    bool card_present;
    std::uint32_t reply_delay_ms;
    int (*run)();
    UnplugAt at;
    int expected;
    int or_else = 1000; // another result the row may give, by the timing
};

const UnplugCase kUnplugs[] = {
    {"idle", true, 0, comm_test, UnplugAt::before, MSR_ERR_SEND},
    {"a command waiting for its reply", true, 2000, comm_test, UnplugAt::after_ms, MSR_ERR_RECEIVE},
    // The reply comes a little after the command, whose send is done by
    // then, and is cut half way.
    // A poll that was taking the first half when the line hung up fails the
    // reply; one that comes after finds the count unreadable (a hung-up
    // terminal reads nothing more, the half that came included).
    {"in the middle of a reply", true, 50, read_card, UnplugAt::mid_reply, MSR_ERR_RECEIVE,
     MSR_PENDING_UNAVAILABLE},
    {"a swipe wait (poll in progress)", false, 0, read_card, UnplugAt::after_ms,
     MSR_PENDING_UNAVAILABLE},
    {"a write waiting for its card", false, 0, write_status, UnplugAt::after_ms,
     MSR_PENDING_UNAVAILABLE},
};

TEST_F(UsbSerial, UnplugAtEachPointGivesItsResultPromptlyAndReplugOpens) {
    const long threads = tolvex::test::settled_threads();
    for (const UnplugCase& c : kUnplugs) {
        SCOPED_TRACE(c.name);
        fresh_device(c.card_present, c.reply_delay_ms);
        const std::string port = reader_port();
        ASSERT_EQ(MSR_InitComm(port.c_str(), 9600), 1) << port;
        std::thread unplugger;
        // Within the receive's own wait for a short reply (100 ms and a
        // little) at 9600.
        const int unplug_ms = 40;
        if (c.at == UnplugAt::before)
            ASSERT_TRUE(unplug());
        else if (c.at == UnplugAt::mid_reply)
            server().unplug_after_first_transfer();
        else
            unplugger = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(unplug_ms));
                EXPECT_TRUE(server().unplug());
            });
        const Clock::time_point start = Clock::now();
        const int result = c.run();
        // From the unplug: the planned moment, or the reply's delay, after
        // which the device cuts it.
        const long long took = ms_since(start) - (c.at == UnplugAt::after_ms    ? unplug_ms
                                                  : c.at == UnplugAt::mid_reply ? c.reply_delay_ms
                                                                                : 0);
        if (unplugger.joinable())
            unplugger.join();
        EXPECT_TRUE(eventually([] { return !server().plugged(); }));
        std::printf("[ measured ] unplug %s: result %d, %lld ms after the unplug\n", c.name, result,
                    took);
        std::fflush(stdout);
        EXPECT_TRUE(result == c.expected || result == c.or_else) << result;
        EXPECT_LT(took, 1000); // loose: far below the 3 s and 2 s waits

        EXPECT_EQ(MSR_CommTest(), MSR_ERR_SEND);
        Texts texts;
        EXPECT_EQ(texts.get(), MSR_PENDING_UNAVAILABLE);
        // Plugged in again while the library still holds the old node: the
        // reader comes back under another number, which a fresh open takes.
        ASSERT_TRUE(replug());
        const std::string again = reader_port();
        EXPECT_NE(again, port);
        const Clock::time_point exit = Clock::now();
        MSR_ExitComm();
        EXPECT_LT(ms_since(exit), 200);
        EXPECT_FALSE(holds_acm());
        EXPECT_TRUE(eventually([&] { return tolvex::test::threads() == threads; }));
        fresh_device(true);
        ASSERT_EQ(MSR_InitComm(again.c_str(), 9600), 1) << again;
        EXPECT_EQ(MSR_CommTest(), MSR_OK);
        EXPECT_EQ(read_card(), MSR_OK);
        MSR_ExitComm();
    }
}

TEST_F(UsbSerial, UnplugAndReplugCyclesLeaveTheProcessFlat) {
    long fds = -1, threads = -1, kb = -1;
    fresh_device(true);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        const std::string port = reader_port();
        ASSERT_EQ(MSR_InitComm(port.c_str(), 9600), 1) << port;
        ASSERT_EQ(MSR_CommTest(), MSR_OK);
        ASSERT_TRUE(unplug());
        EXPECT_EQ(MSR_CommTest(), MSR_ERR_SEND);
        MSR_ExitComm();
        ASSERT_TRUE(replug());
        if (round == 4) {
            fds = tolvex::test::open_descriptors();
            threads = tolvex::test::settled_threads();
            kb = tolvex::test::resident_kb();
        }
    }
    EXPECT_EQ(tolvex::test::open_descriptors(), fds);
    EXPECT_TRUE(eventually([&] { return tolvex::test::threads() == threads; }));
    EXPECT_LT(tolvex::test::resident_kb() - kb, 1024);
}

} // namespace

namespace tolvex::test {

const CardReader& card_reader() {
    static CardReader reader;
    reader = CardReader{current_port.c_str(), current_baud, &::control};
    return reader;
}

} // namespace tolvex::test

// The card table once at each rate of the UART table; the rest once.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!server().start("dummy_udc.1")) {
        std::fprintf(stderr, "usb serial: %s\n", server().error().c_str());
        return 1;
    }
    eventually([] { return !reader_port().empty(); }, 5000);
    current_port = reader_port();
    int status = RUN_ALL_TESTS();
    for (unsigned baud : {1200u, 19200u, 28800u, 115200u, 250000u}) {
        current_baud = baud;
        current_port = reader_port();
        std::printf("[ rate     ] the card table at %u\n", baud);
        ::testing::GTEST_FLAG(filter) = "Table/Cards.*";
        status |= RUN_ALL_TESTS();
    }
    MSR_ExitComm();
    server().stop();
    return status;
}
