// Blocking on an atomic word until another thread changes it: how the host's
// thread waits for the HID reader's next message without spinning. One file
// per platform: wake_linux.cpp (a futex on the word itself) and wake_std.cpp
// (a condition variable: Windows, where it needs no handle made at run time
// and runs the same from Windows 7 on and under Wine, and the other POSIX
// systems).
//
// The waker stores the new value first, sequentially consistent, then calls
// wake_all; a waiter that has not yet blocked then either sees the new value
// or is woken. A wake-up may also come for no reason: callers look at the
// word again and wait anew. wake_all costs a load when nobody waits. Nothing
// here allocates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tolvex::wake {

// Blocks while `word` holds `expected`, for at most `timeout`.
void wait_while(std::atomic<int32_t>& word, int32_t expected, std::chrono::nanoseconds timeout);

// Wakes every thread blocked in wait_while on `word`.
void wake_all(std::atomic<int32_t>& word);

} // namespace tolvex::wake
