// Polling a retrieval export the way a host does, for the tests that run
// the library's exports against a device.
#pragma once

#include "tests/support/clock.h"
#include "tolvex.h"

namespace tolvex::test {

// Calls the retrieval `f` while it says "no reply yet", 1 ms apart, for at
// most `limit_ms`; returns its last result.
template <class F> int poll_reply(F f, int limit_ms = 2000) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limit_ms);
    int r = f();
    while (r == MSR_NO_REPLY_YET && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r = f();
    }
    return r;
}

} // namespace tolvex::test
