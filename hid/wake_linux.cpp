// Waiting on an atomic word on Linux: FUTEX_WAIT on the word, so the kernel
// compares it with the expected value as it queues the waiter and no
// wake-up can be lost between the look and the sleep.
#include "hid/wake.h"

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvex::wake {

namespace {

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t) &&
                  std::atomic<int32_t>::is_always_lock_free,
              "the futex word is the atomic's own storage");

// Threads inside wait_while: wake_all makes no system call while there is
// none.
std::atomic<int32_t> waiters{0};

int32_t* address(std::atomic<int32_t>& word) {
    return reinterpret_cast<int32_t*>(&word);
}

} // namespace

void wait_while(std::atomic<int32_t>& word, int32_t expected, std::chrono::nanoseconds timeout) {
    if (timeout.count() <= 0)
        return;
    waiters.fetch_add(1, std::memory_order_seq_cst);
    if (word.load(std::memory_order_seq_cst) == expected) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
        timespec relative{};
        relative.tv_sec = static_cast<time_t>(seconds.count());
        relative.tv_nsec = static_cast<long>((timeout - seconds).count());
        // EINTR, EAGAIN (the word changed first) and ETIMEDOUT all return to
        // the caller, who looks at the word and the clock again.
        ::syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
    }
    waiters.fetch_sub(1, std::memory_order_seq_cst);
}

void wake_all(std::atomic<int32_t>& word) {
    if (waiters.load(std::memory_order_seq_cst) == 0)
        return;
    ::syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

} // namespace tolvex::wake
