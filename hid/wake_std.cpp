// Waiting on an atomic word with the standard library's condition variable
// (Windows, and POSIX systems other than Linux). One mutex and one condition
// variable serve every word: the library waits on a single one, the HID
// message count, from a single thread. The waiter looks at the word under
// the mutex and the waker takes the mutex before it notifies, so a store
// made before wake_all is never missed.
#include "hid/wake.h"

#include <condition_variable>
#include <mutex>

namespace tolvex::wake {

namespace {

std::mutex mu;
std::condition_variable changed;
std::atomic<int32_t> waiters{0};

} // namespace

void wait_while(std::atomic<int32_t>& word, int32_t expected, std::chrono::nanoseconds timeout) {
    if (timeout.count() <= 0)
        return;
    std::unique_lock<std::mutex> lock(mu);
    waiters.fetch_add(1, std::memory_order_seq_cst);
    if (word.load(std::memory_order_seq_cst) == expected)
        changed.wait_for(lock, timeout);
    waiters.fetch_sub(1, std::memory_order_seq_cst);
}

void wake_all(std::atomic<int32_t>&) {
    if (waiters.load(std::memory_order_seq_cst) == 0)
        return;
    { std::lock_guard<std::mutex> lock(mu); }
    changed.notify_all();
}

} // namespace tolvex::wake
