// Many links in one process: four emulated readers at once, three on
// pseudo-terminals and one behind the fake HID seam, each driven through a
// link of its own from a thread of its own. Every reader runs the card table
// (tests/cards) and then writes and verifies cards that carry its own number,
// so that a reply that reached the wrong link shows; half way the HID reader
// is unplugged, and the others read on.
#include "emu/control.h"
#include "link/port_list.h"
#include "tests/links/link_cases.h"
#include "tests/support/hid_rig.h"
#include "tests/support/pty_reader.h"
#include "tests/support/read_buffers.h"
#include "tolvex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::test {

// The program's card table runs through links here, never through the
// MSR_ exports' card_reader(); control() is the one the table's header
// declares, for a reader of its own.
const CardReader& card_reader() {
    static const CardReader none{"", 0, nullptr};
    return none;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int link_count = 4; // three serial, the last over HID

TEST(ManyLinks, FourReadersAtOnceFromFourThreadsAndOneUnplugged) {
    rig(); // the fake HID access, with the reader plugged in
    PtyReader serial[link_count - 1];
    Reader readers[link_count];
    for (int i = 0; i < link_count - 1; ++i) {
        readers[i].name = serial[i].port();
        PtyReader* s = &serial[i];
        readers[i].control = [s](const std::string& line) { return s->control(line); };
    }
    Reader& hid = readers[link_count - 1];
    hid.name = "HID";
    hid.control = [](const std::string& line) {
        std::string answer;
        rig().with_device([&](emu::Device& d) { answer = emu::apply_control(d, line); });
        return answer;
    };
    for (Reader& r : readers) {
        char error[256];
        ASSERT_EQ(tolvex_open(r.name.c_str(), 9600, &r.link, error, sizeof error), MSR_OK)
            << r.name << ": " << error;
    }

    // Every thread runs the table and its own cards; then the HID reader is
    // pulled out and the serial ones run everything again.
    std::atomic<int> first_half_done{0};
    std::atomic<bool> unplugged{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < link_count; ++i) {
        threads.emplace_back([&, i] {
            Reader& r = readers[i];
            for (int half = 0; half < 2; ++half) {
                for (const CardCase& c : kCases)
                    run_case(r, c);
                for (int round = 0; round < unique_rounds; ++round)
                    run_unique(r, i, round + half * unique_rounds);
                if (half == 0) {
                    ++first_half_done;
                    const auto until = Clock::now() + std::chrono::seconds(30);
                    while (!unplugged.load() && Clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    if (i == link_count - 1)
                        return;
                }
            }
        });
    }
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (first_half_done.load() < link_count && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(first_half_done.load(), link_count);
    EXPECT_TRUE(rig().unplug());
    unplugged = true;

    // The unplugged reader's link fails at once, and keeps failing.
    char t[3][MSR_TRACK_TEXT_SIZE];
    const auto pulled = Clock::now();
    const int gone = tolvex_read(hid.link, 5000, t[0], t[1], t[2]);
    EXPECT_TRUE(gone == TOLVEX_LINK_LOST || gone == MSR_ERR_SEND) << gone;
    EXPECT_LT(Clock::now() - pulled, std::chrono::seconds(2));

    for (std::thread& th : threads)
        th.join();
    for (Reader& r : readers) {
        for (const std::string& f : r.faults)
            ADD_FAILURE() << f;
        tolvex_close(r.link);
    }
    EXPECT_TRUE(rig().replug());
}

// The listing's ids name the reader; "auto" opens the one reader that
// answers; a reader another link holds is busy under every name.
TEST(ManyLinks, NamesOfTheOneReader) {
    rig();
    // No serial ports: the fake HID reader is the only device.
    tolvex::port_list::set_roots("/nonexistent-sys", "/nonexistent-dev");
    tolvex_device_entry entries[4];
    ASSERT_EQ(tolvex_list_device_entries(entries, 4), 1);
    EXPECT_STREQ(entries[0].id, "hid-sn:EMU0001");
    EXPECT_STREQ(entries[0].info.name, "HID:fake-reader");

    struct Name {
        const char* name;
        int held_result; // while another link holds the reader
    } names[] = {
        {"auto", TOLVEX_BUSY},
        {"HID", TOLVEX_BUSY},
        {"HID:fake-reader", TOLVEX_BUSY},
        {"hid-sn:EMU0001", TOLVEX_BUSY},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.name);
        tolvex_link* link = nullptr;
        char error[256];
        ASSERT_EQ(tolvex_open(n.name, 9600, &link, error, sizeof error), MSR_OK) << error;
        char opened[64];
        EXPECT_EQ(tolvex_link_device(link, opened, sizeof opened), TOLVEX_DEVICE_HID);
        EXPECT_STREQ(opened, n.name[0] == 'H' && n.name[3] == '\0' ? "HID" : "HID:fake-reader");
        EXPECT_EQ(tolvex_comm_test(link), MSR_OK);
        tolvex_link* second = nullptr;
        for (const Name& other : names) {
            SCOPED_TRACE(other.name);
            EXPECT_EQ(tolvex_open(other.name, 9600, &second, error, sizeof error),
                      other.held_result)
                << error;
            EXPECT_EQ(second, nullptr);
        }
        tolvex_close(link);
    }
    tolvex_link* link = nullptr;
    char error[256];
    EXPECT_EQ(tolvex_open("hid-sn:SOMEONE-ELSE", 9600, &link, error, sizeof error),
              TOLVEX_NO_DEVICE);
    tolvex_probe_info info;
    EXPECT_EQ(tolvex_probe("HID", 9600, &info), MSR_OK);
    EXPECT_EQ(info.answers, 1);
    EXPECT_STREQ(info.model, "3");
    EXPECT_STREQ(info.firmware, "EMU-2.00");
    ASSERT_TRUE(rig().unplug());
    EXPECT_EQ(tolvex_open("auto", 9600, &link, error, sizeof error), TOLVEX_NO_DEVICE);
    EXPECT_NE(std::string(error).find("no device found"), std::string::npos) << error;
    EXPECT_TRUE(rig().replug());
    tolvex::port_list::set_roots(nullptr, nullptr);
}

// A host built against 2.0 hands tolvex_list_devices arrays of 2.0's
// struct: the listing with ids never writes past them, and both listings
// agree on every entry.
TEST(ManyLinks, TheListingKeepsTheOldStructSize) {
    rig();
    tolvex::port_list::set_roots("/nonexistent-sys", "/nonexistent-dev");
    static_assert(sizeof(tolvex_device_info) == 3 * sizeof(int) + 5 * TOLVEX_NAME_SIZE,
                  "2.0's layout");
    struct {
        tolvex_device_info one;
        unsigned char guard[sizeof(tolvex_device_entry)];
    } host;
    std::memset(&host, 0xEE, sizeof host);
    ASSERT_EQ(tolvex_list_devices(&host.one, 1), 1);
    for (unsigned char b : host.guard)
        ASSERT_EQ(b, 0xEE) << "written past the host's array";
    tolvex_device_entry entry;
    ASSERT_EQ(tolvex_list_device_entries(&entry, 1), 1);
    EXPECT_EQ(std::memcmp(&entry.info, &host.one, sizeof host.one), 0);
    EXPECT_EQ(tolvex_list_device_entries(nullptr, 1), MSR_ERR_ARGUMENT);
    EXPECT_EQ(tolvex_list_device_entries(nullptr, 0), 1);
    tolvex::port_list::set_roots(nullptr, nullptr);
}

} // namespace

void control(const std::string&) {
    ADD_FAILURE() << "the card table's own control() is not used here";
}

} // namespace tolvex::test
