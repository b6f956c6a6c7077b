// Counts, for the benchmarks' goals, the heap allocations and the read()
// system calls made on the thread that asked for it, while it asks: the
// counting program interposes malloc, calloc, realloc and read (see
// call_counter.cpp), so calls made inside the shared library are counted as
// well as the program's own. Other threads (the emulator's) are not.
#pragma once

#include <cstdint>

namespace call_counter {

struct Counts {
    uint64_t allocations = 0;
    uint64_t reads = 0;
};

// Counting is on for this thread between start() and stop(); stop() gives
// what was counted since start().
void start();
Counts stop();

} // namespace call_counter
