// Time in the tests: the steady clock, the milliseconds since a moment, and
// a bounded wait for a condition. Bounds here are loose: a test waits for
// what must happen, it does not time the library.
#pragma once

#include <chrono>
#include <thread>

namespace tolvex::test {

using Clock = std::chrono::steady_clock;

// Whole milliseconds since `start`.
inline long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Polls `done` every millisecond until it holds or `limit` passes; whether
// it held.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace tolvex::test
