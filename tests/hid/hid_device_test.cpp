// CHIDDevice over the fake HID access: the index walk, counting, the
// exclusive open, keeping the n-th matching device, capabilities, close and
// the time-out read, and a close on one thread while another reads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "hid/hid_device.h"
#include "hid_test_support.h"
#include "tests/support/hid_os_fake.h"

namespace tolvex {
namespace {

namespace fake = tolvex::test::hid_fake;
using tolvex::test::wait_until;

constexpr uint16_t vid = 0x0801;
constexpr uint16_t pid = 0x0003;

fake::DeviceId add(const std::string& path, uint16_t vendor = vid, uint16_t product = pid) {
    fake::FakeDevice s;
    s.path = path;
    s.vendor_id = vendor;
    s.product_id = product;
    return fake::add_device(s);
}

class DeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override {
        dev.Close();
        EXPECT_EQ(fake::open_handles(), 0) << "a handle was left open";
        fake::reset();
    }
    CHIDDevice dev;
};

// The time-out a read of the device asks the platform for.
uint32_t read_timeout_of(CHIDDevice& dev, fake::DeviceId id) {
    const std::vector<uint8_t> report(65, 0);
    fake::push_input(id, report.data(), static_cast<uint32_t>(report.size()));
    uint8_t buf[65];
    uint32_t got = 0;
    EXPECT_EQ(dev.ReadInputReport(buf, sizeof buf, 1, &got), CHIDDevice::ok);
    return fake::last_read_timeout(id);
}

TEST_F(DeviceTest, ConstructedClosedWithAnInfiniteReadTimeout) {
    EXPECT_EQ(dev.IsOpen(), 0);
    EXPECT_EQ(dev.GetInputReportLength(), 0);
    const fake::DeviceId a = add("a");
    ASSERT_EQ(dev.Open(0, vid, pid), CHIDDevice::ok);
    EXPECT_EQ(read_timeout_of(dev, a), CHIDDevice::infinite);
}

TEST_F(DeviceTest, PathWalkStopsAtSixtyFourInterfaces) {
    for (int i = 0; i < 70; ++i)
        add("dev" + std::to_string(i), 0x1234, 1);
    char path[CHIDDevice::path_size];
    EXPECT_EQ(dev.GetDevicePath(63, path), 1);
    EXPECT_STREQ(path, "dev63");
    EXPECT_EQ(dev.GetDevicePath(64, path), 0);
    EXPECT_EQ(dev.GetDevicePath(69, path), 0);
    // A matching device beyond index 63 is never seen.
    add("late");
    EXPECT_EQ(dev.CountDevices(vid, pid), 0u);
    EXPECT_EQ(dev.Open(0, vid, pid), CHIDDevice::no_such_device);
}

// A path of 260 characters or more does not fit the walk's buffer: that
// index gives no path, which ends the walk as the end of the list does.
TEST_F(DeviceTest, PathTooLongForTheBufferEndsTheWalk) {
    add(std::string(259, 'a'));
    add(std::string(260, 'b'));
    add("after");
    char path[CHIDDevice::path_size];
    EXPECT_EQ(dev.GetDevicePath(0, path), 1);
    EXPECT_EQ(std::strlen(path), 259u);
    EXPECT_EQ(dev.GetDevicePath(1, path), 0);
    EXPECT_EQ(dev.CountDevices(vid, pid), 1u);
}

TEST_F(DeviceTest, EnumerationFailureEndsTheWalk) {
    add("a");
    add("b");
    add("c");
    fake::fail_enumeration_at(1);
    EXPECT_EQ(dev.CountDevices(vid, pid), 1u);
}

// Counting opens each candidate and closes it again; only devices whose ids
// match and that could be opened count.
TEST_F(DeviceTest, CountSkipsOtherIdsHeldAndUnreadableDevices) {
    add("mouse", 0x845E, 1);
    add("keyboard", 0x845E, 2);
    add("same-vendor-other-product", vid, 4);
    add("other-vendor-same-product", 0x0802, pid);
    const fake::DeviceId held = add("held");
    fake::set_held(held, true);
    fake::FakeDevice broken;
    broken.path = "no-attributes";
    broken.attributes_fail = true;
    fake::add_device(broken);
    const fake::DeviceId good = add("reader");
    EXPECT_EQ(dev.CountDevices(vid, pid), 1u);
    EXPECT_EQ(fake::open_count(good), 1);
    EXPECT_EQ(fake::open_count(held), 0);
    EXPECT_EQ(fake::open_handles(), 0);
    fake::set_held(held, false);
    EXPECT_EQ(dev.CountDevices(vid, pid), 2u);
}

TEST_F(DeviceTest, OpenKeepsTheNthMatchAndWalksToTheEnd) {
    struct Case {
        int32_t n;
        uint8_t result;
        int kept; // index into ids, -1 for none
    };
    const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {2, 0, 2}, {3, 1, -1}, {-1, 1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        fake::reset();
        const fake::DeviceId ids[] = {add("a"), add("x", 0x1111, 1), add("b"), add("c")};
        const fake::DeviceId matching[] = {ids[0], ids[2], ids[3]};
        EXPECT_EQ(dev.Open(c.n, vid, pid), c.result);
        for (int m = 0; m < 3; ++m) {
            EXPECT_EQ(fake::is_open(matching[m]), m == c.kept) << m;
            // Every matching device was opened once: the walk ran to the end.
            EXPECT_EQ(fake::open_count(matching[m]), 1) << m;
        }
        EXPECT_EQ(fake::open_handles(), c.kept >= 0 ? 1 : 0);
        EXPECT_EQ(dev.IsOpen(), c.kept >= 0 ? 1 : 0);
        dev.Close();
    }
}

TEST_F(DeviceTest, OpenRecordsReportLengthsOrLeavesThemZero) {
    fake::FakeDevice s;
    s.path = "r";
    s.lengths = {65, 9, 33};
    fake::add_device(s);
    ASSERT_EQ(dev.Open(0, vid, pid), CHIDDevice::ok);
    EXPECT_EQ(dev.GetInputReportLength(), 65);
    EXPECT_EQ(dev.Close(), CHIDDevice::ok);
    EXPECT_EQ(dev.GetInputReportLength(), 0);

    fake::reset();
    s.lengths_fail = true;
    fake::add_device(s);
    ASSERT_EQ(dev.Open(0, vid, pid), CHIDDevice::ok);
    EXPECT_EQ(dev.IsOpen(), 1);
    EXPECT_EQ(dev.GetInputReportLength(), 0);
}

TEST_F(DeviceTest, OpenWhileOpenChangesNothing) {
    fake::FakeDevice s;
    s.path = "a";
    s.lengths = {65, 0, 65};
    const fake::DeviceId a = fake::add_device(s);
    s.path = "b";
    s.lengths = {33, 0, 33};
    const fake::DeviceId b = fake::add_device(s);
    ASSERT_EQ(dev.Open(0, vid, pid), CHIDDevice::ok);
    const int b_opens = fake::open_count(b);
    EXPECT_EQ(dev.Open(1, vid, pid), CHIDDevice::already_open);
    EXPECT_TRUE(fake::is_open(a));
    EXPECT_FALSE(fake::is_open(b));
    EXPECT_EQ(fake::open_count(b), b_opens) << "no walk at all";
    EXPECT_EQ(dev.GetInputReportLength(), 65);
}

TEST_F(DeviceTest, CloseTwiceGivesOkThenNotOpen) {
    add("a");
    ASSERT_EQ(dev.Open(0, vid, pid), CHIDDevice::ok);
    EXPECT_EQ(dev.Close(), CHIDDevice::ok);
    EXPECT_EQ(dev.Close(), CHIDDevice::not_open);
    EXPECT_EQ(dev.IsOpen(), 0);
}

TEST_F(DeviceTest, ReadTimeoutSurvivesCloseAndReset) {
    const fake::DeviceId a = add("a");
    dev.SetReadTimeout(100);
    ASSERT_EQ(dev.Open(0, vid, pid), CHIDDevice::ok);
    dev.Close();
    dev.Reset();
    ASSERT_EQ(dev.Open(0, vid, pid), CHIDDevice::ok);
    EXPECT_EQ(read_timeout_of(dev, a), 100u);
}

TEST_F(DeviceTest, FeatureReports) {
    uint8_t report[65] = {0, 0xC1, 0x42};
    EXPECT_EQ(dev.WriteFeatureReport(report, sizeof report), CHIDDevice::not_open);
    const fake::DeviceId a = add("a");
    ASSERT_EQ(dev.Open(0, vid, pid), CHIDDevice::ok);
    EXPECT_EQ(dev.WriteFeatureReport(report, sizeof report), CHIDDevice::ok);
    ASSERT_EQ(fake::feature_reports(a).size(), 1u);
    EXPECT_EQ(fake::feature_reports(a)[0], std::vector<uint8_t>(report, report + 65));
    EXPECT_EQ(dev.WriteFeatureReport(nullptr, 65), CHIDDevice::io_failed);
    fake::unplug(a);
    EXPECT_EQ(dev.WriteFeatureReport(report, sizeof report), CHIDDevice::io_failed);
}

TEST_F(DeviceTest, ReadWithNoDeviceClearsTheBufferAndKeepsTheCount) {
    uint8_t buf[16];
    std::memset(buf, 0xEE, sizeof buf);
    uint32_t got = 1234;
    EXPECT_EQ(dev.ReadInputReport(buf, 8, 1, &got), CHIDDevice::not_open);
    EXPECT_EQ(got, 1234u);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(buf[i], 0) << i;
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(buf[i], 0xEE) << "cleared past the given length at " << i;
}

TEST_F(DeviceTest, ReadResults) {
    const fake::DeviceId a = add("a");
    ASSERT_EQ(dev.Open(0, vid, pid), CHIDDevice::ok);
    dev.SetReadTimeout(20);
    uint8_t buf[65];
    uint32_t got = 77;

    EXPECT_EQ(dev.ReadInputReport(buf, sizeof buf, 1, &got), CHIDDevice::timed_out);
    EXPECT_EQ(got, 77u);

    const std::vector<uint8_t> r = tolvex::test::packet(0xC3, 3);
    fake::push_input(a, r.data(), static_cast<uint32_t>(r.size()));
    EXPECT_EQ(dev.ReadInputReport(buf, sizeof buf, 1, &got), CHIDDevice::ok);
    EXPECT_EQ(got, 65u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 65), r);

    // A buffer shorter than a report: the read is refused, nothing written
    // past the buffer.
    uint8_t small[20];
    std::memset(small, 0xEE, sizeof small);
    fake::push_input(a, r.data(), static_cast<uint32_t>(r.size()));
    EXPECT_EQ(dev.ReadInputReport(small, 10, 1, &got), CHIDDevice::io_failed);
    EXPECT_EQ(small[10], 0xEE);

    fake::unplug(a);
    EXPECT_EQ(dev.ReadInputReport(buf, sizeof buf, 1, &got), CHIDDevice::ok)
        << "a report queued before the unplug still comes";
    EXPECT_EQ(dev.ReadInputReport(buf, sizeof buf, 1, &got), CHIDDevice::io_failed);
}

// The other thread's Close ends a read that would wait forever, and the
// handle is released only after the read has left it.
TEST_F(DeviceTest, CloseOnAnotherThreadEndsAWaitingRead) {
    const fake::DeviceId a = add("a");
    ASSERT_EQ(dev.Open(0, vid, pid), CHIDDevice::ok);
    std::atomic<int> result{-1};
    std::thread reader([&] {
        uint8_t buf[65];
        uint32_t got = 0;
        result = dev.ReadInputReport(buf, sizeof buf, 1, &got);
    });
    ASSERT_TRUE(wait_until([&] { return fake::reads_waiting(a) == 1; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dev.Close(), CHIDDevice::ok);
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(result.load(), CHIDDevice::io_failed);
    EXPECT_FALSE(fake::is_open(a));
}

// A read that starts while the other thread closes either finds the device
// closed or is ended by the close: no round hangs, and every close
// releases its handle (under ThreadSanitizer, without a race).
TEST_F(DeviceTest, CloseRacingReadsNeverLeavesAHandleOrHangs) {
    for (int round = 0; round < 200; ++round) {
        fake::reset();
        add("a");
        ASSERT_EQ(dev.Open(0, vid, pid), CHIDDevice::ok);
        dev.SetReadTimeout(CHIDDevice::infinite);
        std::atomic<bool> go{false};
        std::thread reader([&] {
            while (!go) {
            }
            uint8_t buf[65];
            uint32_t got = 0;
            const CHIDDevice::Result r = dev.ReadInputReport(buf, sizeof buf, 1, &got);
            EXPECT_TRUE(r == CHIDDevice::not_open || r == CHIDDevice::io_failed) << int(r);
        });
        go = true;
        if (round % 2)
            std::this_thread::yield();
        EXPECT_EQ(dev.Close(), CHIDDevice::ok);
        reader.join();
        ASSERT_EQ(fake::open_handles(), 0) << "round " << round;
    }
}

} // namespace
} // namespace tolvex
