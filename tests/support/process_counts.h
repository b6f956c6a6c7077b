// What a process holds, for tests that check that repeated work leaves it
// flat: open descriptors, threads and resident memory, as /proc tells them.
// -1 where there is no /proc (Windows): the check is left out there.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tolvex::test {

inline long count_entries(const char* dir) {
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

// Resident kilobytes (VmRSS), -1 when not known.
inline long resident_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace tolvex::test
