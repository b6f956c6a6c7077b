// The host's wait for a HID message: a message that the reader publishes at
// any point of the wait (before it, while the wait still polls, once it
// blocks, near its end) ends it with the message; none within the bound
// gives 0. Over the fake HID access, with the link's own reader thread.
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "hid/hid_link.h"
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
using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

struct WaitCase {
    const char* when;
    microseconds delay; // after the receive began; negative: before it
    bool published;
};

const WaitCase kCases[] = {
    {"already there", microseconds(-1000), true},
    {"while the wait polls", microseconds(10), true},
    {"just after it blocks", microseconds(200), true},
    {"blocked a while", milliseconds(30), true},
    {"a second in", milliseconds(1000), true},
    {"near the bound", milliseconds(2700), true},
    {"never", microseconds(0), false},
};

TEST(HidWait, EndsWithTheMessageWheneverItIsPublishedAndGivesUpAtTheBound) {
    for (const WaitCase& c : kCases) {
        SCOPED_TRACE(c.when);
        fake::reset();
        const fake::DeviceId dev = fake::add_device(fake::FakeDevice{});
        ASSERT_EQ(hid_link_start(hl()), HidStart::started);
        ASSERT_EQ(hid_calls.send(0, nullptr), 1); // a fresh exchange: nothing waits
        const std::vector<uint8_t> report = tolvex::test::packet(0xC3, 3, 7);
        auto publish = [&] { fake::push_input(dev, report.data(), 65); };

        if (c.published && c.delay.count() < 0) {
            publish();
            ASSERT_TRUE(tolvex::test::wait_until([] { return hid_calls.pending() == 3; }));
        }
        const Clock::time_point start = Clock::now();
        std::thread device;
        if (c.published && c.delay.count() >= 0) {
            device = std::thread([&] {
                // Some platforms' sleeps end a little early: look at the clock.
                while (Clock::now() < start + c.delay)
                    std::this_thread::sleep_until(start + c.delay);
                publish();
            });
        }
        uint8_t got[4] = {0, 0, 0, 0x5A};
        const int r = hid_calls.receive(3, got);
        const auto took = Clock::now() - start;
        if (device.joinable())
            device.join();

        if (c.published) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(got[0], 7);
            EXPECT_EQ(got[2], 9);
            EXPECT_GE(took, c.delay.count() < 0 ? microseconds(0) : c.delay);
            EXPECT_LT(took, (c.delay.count() < 0 ? microseconds(0) : c.delay) + milliseconds(1000));
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_GE(took, milliseconds(2900));
            EXPECT_LT(took, milliseconds(6000));
        }
        EXPECT_EQ(got[3], 0x5A);
        hid_link_stop(hl());
        ASSERT_TRUE(tolvex::test::wait_until([] { return !test::reader_held(hl()); }));
    }
    fake::reset();
}

} // namespace
} // namespace tolvex
