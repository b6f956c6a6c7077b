// The thread facility: suspended construction, Resume, Terminate,
// FreeOnTerminate, deleting a thread that never ran, and ForceEnd.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "hid/thread.h"
#include "hid_test_support.h"

namespace tolvex {
namespace {

using tolvex::test::wait_until;

struct Flags {
    std::atomic<int> runs{0};
    std::atomic<bool> on_own_thread{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> saw_terminated{false};
};

class Worker : public TThread {
  public:
    Worker(bool suspended, Flags* f, bool loop) : TThread(suspended), f_(f), loop_(loop) {}
    ~Worker() override { f_->destroyed = true; }

  protected:
    void Execute() override {
        f_->on_own_thread = IsCurrentThread();
        ++f_->runs;
        // A yield, not a sleep: ForceEnd may land anywhere in this loop, and
        // a sleep of the C++ runtime on MinGW passes through the pthread
        // layer's locks, which a thread ended there would hold for good.
        while (loop_ && !Terminated())
            std::this_thread::yield();
        f_->saw_terminated = Terminated();
    }

  private:
    Flags* f_;
    bool loop_;
};

TEST(Thread, SuspendedRunsOnlyAfterResume) {
    Flags f;
    Worker* w = new Worker(true, &f, true);
    ASSERT_TRUE(w->Created());
    EXPECT_NE(w->Handle(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(f.runs.load(), 0);
    w->Resume();
    w->Resume(); // a second Resume changes nothing
    ASSERT_TRUE(wait_until([&] { return f.runs.load() == 1; }));
    EXPECT_TRUE(f.on_own_thread.load());
    w->FreeOnTerminate = true;
    w->Terminate();
    EXPECT_TRUE(wait_until([&] { return f.destroyed.load(); }));
    EXPECT_EQ(f.runs.load(), 1);
}

TEST(Thread, TerminateEndsTheLoopAndFreeOnTerminateDeletes) {
    Flags f;
    Worker* w = new Worker(true, &f, true);
    w->FreeOnTerminate = true;
    EXPECT_FALSE(w->IsCurrentThread());
    w->Resume();
    ASSERT_TRUE(wait_until([&] { return f.runs.load() == 1; }));
    EXPECT_FALSE(f.destroyed.load());
    w->Terminate();
    EXPECT_TRUE(wait_until([&] { return f.destroyed.load(); }));
    EXPECT_TRUE(f.saw_terminated.load());
}

// A thread running from its base constructor could run Execute on an
// object not yet built: only suspended construction makes a thread.
TEST(Thread, NotSuspendedIsRefused) {
    Flags f;
    Worker* w = new Worker(false, &f, false);
    EXPECT_FALSE(w->Created());
    w->Resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.runs.load(), 0);
    delete w;
}

TEST(Thread, DeletingANeverResumedThreadRunsNothing) {
    Flags f;
    Worker* w = new Worker(true, &f, true);
    delete w;
    EXPECT_EQ(f.runs.load(), 0);
}

// ForceEnd exists where the platform can end a thread from outside; on
// POSIX it reports failure and the thread runs on to its own end.
TEST(Thread, ForceEnd) {
    Flags f;
    Worker* w = new Worker(true, &f, true);
    w->Resume();
    ASSERT_TRUE(wait_until([&] { return f.runs.load() == 1; }));
#ifdef _WIN32
    EXPECT_TRUE(w->ForceEnd());
    EXPECT_FALSE(f.saw_terminated.load());
    delete w;
#else
    EXPECT_FALSE(w->ForceEnd());
    w->FreeOnTerminate = true; // read only once Execute returns
    w->Terminate();
    EXPECT_TRUE(wait_until([&] { return f.destroyed.load(); }));
    EXPECT_TRUE(f.saw_terminated.load());
#endif
}

} // namespace
} // namespace tolvex
