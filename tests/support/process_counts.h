// What a process holds, for tests that check that repeated work leaves it
// flat: open descriptors, threads and resident memory, as /proc tells them.
// -1 where there is no /proc (Windows): the check is left out there.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace tolvex::test {

// Under Wine a path like /proc/self/fd still opens, through drive Z:, and
// lists Wine's own descriptors, which come and go: Windows builds report -1.
#ifdef _WIN32
inline constexpr bool have_proc = false;
#else
inline constexpr bool have_proc = true;
#endif

inline long count_entries(const char* dir) {
    if (!have_proc)
        return -1;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec)
        return -1;
    long n = 0;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec)
            return -1;
        ++n;
    }
    return n;
}

inline long open_descriptors() {
    return count_entries("/proc/self/fd");
}

inline long threads() {
    return count_entries("/proc/self/task");
}

// The thread count once it holds still (three looks 20 ms apart, at most
// a second): a thread that has just finished its work may still be on its
// way out, and a baseline taken then would be one too high.
inline long settled_threads() {
    long last = threads();
    for (int same = 0, looks = 0; same < 3 && looks < 50; ++looks) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long now = threads();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

// Resident kilobytes (VmRSS), -1 when not known.
inline long resident_kb() {
    if (!have_proc)
        return -1;
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace tolvex::test
