// tolvex_reopen over the fake HID access with emulated readers behind it: a
// link whose reader left goes back to that reader, found by its serial
// number on the node it comes back at, never to another reader with the
// same ids, and keeps its trace; it gives up after its time and ends on a
// cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/clock.h"
#include "tests/support/hid_os_fake.h"
#include "tests/support/hid_rig.h"
#include "tolvex.h"

namespace {

using namespace std::chrono_literals;
using tolvex::test::another_fake_reader;
using tolvex::test::FakeReaderRig;

void TOLVEX_CALL count_line(void* context, const char*) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

std::string device_of(tolvex_link* link) {
    char name[TOLVEX_NAME_SIZE] = "";
    tolvex_link_device(link, name, sizeof name);
    return name;
}

class Reopen : public ::testing::Test {
  protected:
    void SetUp() override {
        tolvex::test::rig(); // the program's reader, "hid-sn:EMU0001"
        a_ = another_fake_reader("fake-a", "A1");
        b_ = another_fake_reader("fake-b", "B2"); // same ids, another reader
    }
    void TearDown() override {
        tolvex_close(link_);
        a_.reset();
        b_.reset();
    }
    std::unique_ptr<FakeReaderRig> a_, b_;
    tolvex_link* link_ = nullptr;
};

TEST_F(Reopen, TheLinkFollowsItsReaderToItsNewNodeAndTakesNoOther) {
    char error[256];
    ASSERT_EQ(tolvex_open("hid-sn:A1", 9600, &link_, error, sizeof error), MSR_OK) << error;
    EXPECT_EQ(device_of(link_), "HID:fake-a");
    std::atomic<int> lines{0};
    ASSERT_EQ(tolvex_link_trace_callback(link_, count_line, &lines, 0), MSR_OK);
    ASSERT_EQ(tolvex_comm_test(link_), MSR_OK);

    ASSERT_TRUE(a_->unplug());
    EXPECT_NE(tolvex_comm_test(link_), MSR_OK);

    std::atomic<int> reopened{1000};
    std::thread waiter([&] { reopened.store(tolvex_reopen(link_, 10000)); });
    // Two readers with the reader's ids are there all the while: the wait
    // takes neither.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reopened.load(), 1000) << "the reopen took another reader";
    EXPECT_EQ(tolvex::test::hid_fake::open_handles(), 0) << "another reader was opened";
    ASSERT_TRUE(a_->replug_at("fake-a-again"));
    waiter.join();
    ASSERT_EQ(reopened.load(), MSR_OK);
    EXPECT_EQ(device_of(link_), "HID:fake-a-again");

    const int before = lines.load();
    EXPECT_EQ(tolvex_comm_test(link_), MSR_OK);
    unsigned char firmware[MSR_FIRMWARE_BUFFER_SIZE] = {};
    EXPECT_EQ(tolvex_get_firmware_version(link_, firmware), MSR_OK);
    EXPECT_GT(lines.load(), before) << "the reopened link lost its trace";
    tolvex_link_trace_callback(link_, nullptr, nullptr, 0);
}

TEST_F(Reopen, GivesUpAfterItsTimeAndEndsOnACancel) {
    char error[256];
    ASSERT_EQ(tolvex_open("HID:fake-b", 9600, &link_, error, sizeof error), MSR_OK) << error;
    ASSERT_TRUE(b_->unplug());

    const tolvex::test::Clock::time_point start = tolvex::test::Clock::now();
    EXPECT_EQ(tolvex_reopen(link_, 200), TOLVEX_NO_DEVICE);
    const long long took = tolvex::test::ms_since(start);
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 3000);
    EXPECT_EQ(tolvex_comm_test(link_), MSR_ERR_SEND) << "the link is closed after it gave up";

    std::atomic<int> result{1000};
    std::thread waiter([&] { result.store(tolvex_reopen(link_, -1)); });
    std::this_thread::sleep_for(100ms);
    tolvex_cancel(link_);
    ASSERT_TRUE(tolvex::test::wait_until([&] { return result.load() != 1000; }, 3000ms));
    waiter.join();
    EXPECT_EQ(result.load(), TOLVEX_CANCELLED);

    // Back at the same node, later: the same link opens it.
    ASSERT_TRUE(b_->replug_at("fake-b"));
    EXPECT_EQ(tolvex_reopen(link_, 0), MSR_OK);
    EXPECT_EQ(tolvex_comm_test(link_), MSR_OK);
    EXPECT_EQ(tolvex_reopen(nullptr, 0), MSR_ERR_ARGUMENT);
}

} // namespace
