// End-to-end card tests over USB HID: the library's exports, its HID link
// and reader thread, the emulated reader behind the device-side framing.
// Linked into every program that provides a rig (hid_rig.h). The card
// reads, writes and erases that every transport runs are the shared table
// of tests/cards; what is HID's own (replies of every length, faults with
// the 3 s wait, unplugging) is here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emu/device.h"
#include "tests/cards/card_cases.h"
#include "tests/support/hid_rig.h"
#include "tests/support/poll_reply.h"
#include "tests/support/process_counts.h"
#include "tests/support/read_buffers.h"
#include "tolvex.h"

namespace tolvex::test {
namespace {

using tolvex::test::poll_reply;

using tolvex::test::kCardText;

emu::Card sample_card() {
    emu::Card card;
    for (int i = 0; i < 3; ++i) {
        const bool ok = emu::track_from_text(i + 1, kCardText[i], card.tracks[i]);
        EXPECT_TRUE(ok) << "track " << i + 1;
    }
    return card;
}

class HidCard : public ::testing::Test {
  protected:
    void SetUp() override {
        rig().with_device([](emu::Device& d) {
            d.power_on();
            d.card() = sample_card();
        });
        ASSERT_EQ(MSR_InitComm("HID", 0), 1);
    }
    void TearDown() override {
        MSR_ExitComm();
        rig().with_device([](emu::Device& d) { d.power_on(); });
    }
    static void card_present(bool on) {
        rig().with_device([on](emu::Device& d) { d.settings().card_present = on; });
    }
    static void swipe() {
        rig().with_device([](emu::Device& d) { d.swipe(); });
    }
};

// The reader is listed (ids, "HID:" and its path), and that name opens it.
TEST_F(HidCard, ListedReaderOpensByItsName) {
    MSR_ExitComm();
    std::vector<tolvex_device_info> all(64);
    const int n = tolvex_list_devices(all.data(), static_cast<int>(all.size()));
    ASSERT_GT(n, 0);
    const tolvex_device_info* reader = nullptr;
    for (int i = 0; i < n && i < static_cast<int>(all.size()); ++i)
        if (all[static_cast<size_t>(i)].kind == TOLVEX_DEVICE_HID)
            reader = &all[static_cast<size_t>(i)];
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->vendor_id, 0x0801);
    EXPECT_EQ(reader->product_id, 0x0003);
    EXPECT_EQ(std::string(reader->name), "HID:" + std::string(reader->path));
    ASSERT_EQ(tolvex_open_hid(reader->name), 1);
    EXPECT_EQ(tolvex_last_open_error(nullptr, 0), 0);
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
    // Open, it is still listed.
    EXPECT_EQ(tolvex_list_devices(nullptr, 0), n);
}

TEST_F(HidCard, CommandsWithRepliesOfEveryLength) {
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
    EXPECT_EQ(MSR_Ram_Test(), MSR_OK);

    unsigned char fw[MSR_FIRMWARE_BUFFER_SIZE];
    std::memset(fw, 0x55, sizeof fw);
    ASSERT_EQ(MSR_Get_Firmware_Version(fw), MSR_OK);
    char expected[9] = {};
    rig().with_device([&](emu::Device& d) { std::memcpy(expected, d.settings().firmware, 8); });
    EXPECT_EQ(std::string(reinterpret_cast<char*>(fw)), std::string(expected));

    ASSERT_EQ(MSR_Set_Leading_Zero(300, -1), MSR_OK); // low bytes 0x2C, 0xFF
    int lz13 = -7, lz2 = -7;
    ASSERT_EQ(MSR_Check_Leading_Zero(&lz13, &lz2), MSR_OK);
    EXPECT_EQ(lz13, 0x2C);
    EXPECT_EQ(lz2, 0xFF);

    EXPECT_EQ(MSR_Set_BPC(7, 5, 5), MSR_OK);
    ASSERT_EQ(MSR_Set_LoCo(), MSR_OK);
    unsigned char co = 0;
    ASSERT_EQ(MSR_Get_CoStatus(&co), MSR_OK);
    EXPECT_EQ(co, 'L');
    unsigned char model = 0;
    ASSERT_EQ(MSR_Get_Device_Model(&model), MSR_OK);
    EXPECT_EQ(model, '3');
}

// Each fault gives its result within loose bounds, and once it is cleared
// the next command works again.
struct FaultCase {
    const char* name;
    void (*set)(emu::Faults&);
    int (*run)();
    int expected;
    long long min_ms;
    long long max_ms;
};

int read_card() {
    if (MSR_Read() != MSR_OK)
        return -100;
    Texts texts;
    return poll_reply([&] { return texts.get(); });
}

int write_status() {
    if (MSR_Write("%A?", ";1?", ";2?") != MSR_OK)
        return -100;
    return poll_reply([] { return MSR_Get_Write_Erase_Status(); });
}

int comm_test() {
    return MSR_CommTest();
}

int firmware() {
    unsigned char fw[MSR_FIRMWARE_BUFFER_SIZE];
    return MSR_Get_Firmware_Version(fw);
}

const FaultCase kFaults[] = {
    // The receive gives up after its 3 s wait for a message.
    {"silent", [](emu::Faults& f) { f.silent = true; }, comm_test, MSR_ERR_RECEIVE, 2500, 6000},
    // The message is complete but too short: the receive fails at once.
    {"short", [](emu::Faults& f) { f.short_reply = true; }, comm_test, MSR_ERR_RECEIVE, 0, 1500},
    {"garbage", [](emu::Faults& f) { f.garbage = true; }, comm_test, MSR_ERR_NO_ESC, 0, 1500},
    {"wrong answer", [](emu::Faults& f) { f.wrong_status = true; }, comm_test, MSR_ERR_REPLY, 0,
     1500},
    {"write fails", [](emu::Faults& f) { f.wrong_status = true; }, write_status, MSR_WRITE_FAILED,
     0, 2000},
    {"overlong track", [](emu::Faults& f) { f.overlong_track = true; }, read_card, MSR_ERR_TRACK, 0,
     2000},
    // Late or paused replies still arrive as one message within the wait.
    {"late", [](emu::Faults& f) { f.delay_ms = 300; }, comm_test, MSR_OK, 250, 2500},
    {"pause inside", [](emu::Faults& f) { f.pause_ms = 300; }, firmware, MSR_OK, 250, 2500},
};

TEST_F(HidCard, FaultsGiveTheirResultAndTheNextCommandWorks) {
    card_present(true);
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.name);
        rig().with_device([&](emu::Device& d) { c.set(d.faults()); });
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(c.run(), c.expected);
        const long long took = ms_since(start);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.max_ms);
        rig().with_device([](emu::Device& d) { d.faults() = emu::Faults{}; });
        EXPECT_EQ(MSR_CommTest(), MSR_OK);
    }
}

// ------------------------------------------------------ plug and unplug ---

// The reader pulled out at each point of its work. What the host sees (the
// header tells it): a command waiting for its reply gives MSR_ERR_RECEIVE,
// a poll in progress MSR_PENDING_UNAVAILABLE, as soon as the link knows,
// never the 3 s receive wait and never a success; every command after gives
// MSR_ERR_SEND and every poll MSR_PENDING_UNAVAILABLE; MSR_ExitComm returns
// at once and the reader thread is gone; plugged in again, the reader opens.
enum class UnplugAt {
    before,         // the link idle
    after_ms,       // unplug_ms after the host's call began
    after_a_report, // the device cut its reply after its first report
};

struct UnplugCase {
    const char* name;
    bool card_present;
    std::uint32_t reply_delay_ms;
    int (*run)();
    UnplugAt at;
    int unplug_ms;
    int expected;
};

const UnplugCase kUnplugs[] = {
    {"idle", true, 0, comm_test, UnplugAt::before, 0, MSR_ERR_SEND},
    {"a command waiting for its reply", true, 2000, comm_test, UnplugAt::after_ms, 200,
     MSR_ERR_RECEIVE},
    {"in the middle of a reply", true, 0, read_card, UnplugAt::after_a_report, 0,
     MSR_PENDING_UNAVAILABLE},
    {"a swipe wait (poll in progress)", false, 0, read_card, UnplugAt::after_ms, 200,
     MSR_PENDING_UNAVAILABLE},
    {"a write waiting for its card", false, 0, write_status, UnplugAt::after_ms, 200,
     MSR_PENDING_UNAVAILABLE},
};

// The link's reader thread has ended: the process is back to `threads`
// (where threads can be counted).
bool reader_ended(long threads) {
    return threads < 0 || wait_until([&] { return tolvex::test::threads() == threads; });
}

TEST_F(HidCard, UnplugAtEachPointGivesItsResultPromptlyAndReplugOpens) {
    MSR_ExitComm();
    const long threads = tolvex::test::settled_threads();
    for (const UnplugCase& c : kUnplugs) {
        SCOPED_TRACE(c.name);
        rig().with_device([&](emu::Device& d) {
            d.power_on();
            d.card() = sample_card();
            d.settings().card_present = c.card_present;
            d.faults().delay_ms = c.reply_delay_ms;
        });
        ASSERT_EQ(MSR_InitComm("HID", 0), 1);
        std::thread unplugger;
        if (c.at == UnplugAt::before) {
            ASSERT_TRUE(rig().unplug());
            ASSERT_TRUE(wait_until([] { return !rig().host_holds_device(); }));
        } else if (c.at == UnplugAt::after_a_report) {
            if (!rig().unplug_after_first_report()) {
                std::printf("[ skipped  ] unplug %s: not on this rig\n", c.name);
                MSR_ExitComm();
                continue;
            }
        } else {
            unplugger = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.unplug_ms));
                EXPECT_TRUE(rig().unplug());
            });
        }
        const Clock::time_point start = Clock::now();
        const int result = c.run();
        const long long took = ms_since(start) - (c.at == UnplugAt::after_ms ? c.unplug_ms : 0);
        if (unplugger.joinable())
            unplugger.join();
        if (c.at == UnplugAt::after_a_report) {
            EXPECT_TRUE(rig().wait_unplugged(2000));
        }
        std::printf("[ measured ] unplug %s: result %d, %lld ms after the unplug\n", c.name, result,
                    took);
        std::fflush(stdout);
        EXPECT_EQ(result, c.expected);
        // Loose: far below the 3 s receive wait and the poll's 2 s.
        EXPECT_LT(took, 1000);

        EXPECT_EQ(MSR_CommTest(), MSR_ERR_SEND);
        Texts texts;
        EXPECT_EQ(texts.get(), MSR_PENDING_UNAVAILABLE);
        EXPECT_EQ(MSR_Get_Write_Erase_Status(), MSR_PENDING_UNAVAILABLE);
        const Clock::time_point exit = Clock::now();
        MSR_ExitComm();
        EXPECT_LT(ms_since(exit), 200);
        EXPECT_TRUE(wait_until([] { return !rig().host_holds_device(); }));
        EXPECT_TRUE(reader_ended(threads));

        ASSERT_TRUE(rig().replug());
        rig().with_device([](emu::Device& d) {
            d.power_on();
            d.card() = sample_card();
        });
        ASSERT_EQ(MSR_InitComm("HID", 0), 1);
        EXPECT_EQ(MSR_CommTest(), MSR_OK);
        card_present(true);
        EXPECT_EQ(read_card(), MSR_OK);
        MSR_ExitComm();
    }
    ASSERT_EQ(MSR_InitComm("HID", 0), 1);
}

// Unplugged and plugged in again, over and over: descriptors, threads and
// memory stay as they were after the first rounds.
TEST_F(HidCard, UnplugAndReplugCyclesLeaveTheProcessFlat) {
    MSR_ExitComm();
    long fds = -1, threads = -1, kb = -1;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(MSR_InitComm("HID", 0), 1);
        ASSERT_EQ(MSR_CommTest(), MSR_OK);
        ASSERT_TRUE(rig().unplug());
        ASSERT_TRUE(wait_until([] { return !rig().host_holds_device(); }));
        EXPECT_EQ(MSR_CommTest(), MSR_ERR_SEND);
        MSR_ExitComm();
        ASSERT_TRUE(rig().replug());
        if (round == 4) {
            fds = tolvex::test::open_descriptors();
            threads = tolvex::test::settled_threads();
            kb = tolvex::test::resident_kb();
        }
    }
    EXPECT_EQ(tolvex::test::open_descriptors(), fds);
    EXPECT_TRUE(reader_ended(threads));
    if (kb >= 0 && rig().memory_flat_over_replugs()) {
        EXPECT_LT(tolvex::test::resident_kb() - kb, 1024);
    }
    ASSERT_EQ(MSR_InitComm("HID", 0), 1);
}

} // namespace
} // namespace tolvex::test
