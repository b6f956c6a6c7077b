// The device watch on Linux's own source, the kernel's uevent socket, on
// the machine the test runs on (no device comes or goes here; the VM tests
// plug real ones): the watch starts, reports what the listing shows, sleeps
// in the kernel while nothing happens, and leaves no descriptor or thread
// behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "tests/support/process_counts.h"
#include "tolvex.h"

namespace {

using namespace std::chrono_literals;

void TOLVEX_CALL count_event(void* context, int, const tolvex_device_info*) {
    static_cast<std::atomic<int>*>(context)->fetch_add(1);
}

std::set<std::string> task_ids() {
    std::set<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(e.path().filename().string());
    return ids;
}

// The thread's count of times it went to sleep and was woken.
long wake_ups(const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

// Stops the watch however the test ends.
struct Stopper {
    ~Stopper() { tolvex_watch_stop(); }
};

TEST(WatchLinux, StartsReportsTheListingAndSleepsUntilStopped) {
    std::atomic<int> events{0};
    // A first start and stop, so that threads a runtime makes on the
    // first thread made (a sanitizer's) are there before the count.
    ASSERT_EQ(tolvex_watch_start(&count_event, &events), 1);
    tolvex_watch_stop();
    events.store(0);
    const int listed = tolvex_list_devices(nullptr, 0);
    const std::set<std::string> before = task_ids();
    Stopper stopper;
    ASSERT_EQ(tolvex_watch_start(&count_event, &events), 1);
    std::set<std::string> added;
    for (const std::string& t : task_ids())
        if (before.count(t) == 0)
            added.insert(t);
    ASSERT_EQ(added.size(), 1u) << "the watch runs one thread";
    const std::string tid = *added.begin();

    std::this_thread::sleep_for(100ms); // the start's listing is reported
    EXPECT_EQ(events.load(), listed);
    const long woken = wake_ups(tid);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(wake_ups(tid), woken) << "the watch woke up with nothing to report";
    tolvex_watch_stop();
    EXPECT_EQ(events.load(), listed);
}

TEST(WatchLinux, StartAndStopLeaveNoDescriptorOrThread) {
    std::atomic<int> events{0};
    Stopper stopper;
    ASSERT_EQ(tolvex_watch_start(&count_event, &events), 1);
    tolvex_watch_stop();
    const long fds = tolvex::test::open_descriptors();
    const long threads = tolvex::test::settled_threads();
    for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(tolvex_watch_start(&count_event, &events), 1);
        if (i % 2 == 0)
            std::this_thread::sleep_for(1ms);
        tolvex_watch_stop();
    }
    EXPECT_EQ(tolvex::test::open_descriptors(), fds);
    EXPECT_EQ(tolvex::test::settled_threads(), threads);
}

} // namespace
