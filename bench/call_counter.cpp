// The interposers behind call_counter.h. An executable's definitions of
// malloc, calloc, realloc and read come before the C library's for every
// shared object of the process, the library under test included; each
// forwards to glibc's own entry point and counts the call when the calling
// thread counts. Only for glibc, and not under a sanitizer, whose own
// allocator must stay in place.
#include "bench/call_counter.h"

#include <cstddef>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
}

namespace {

thread_local bool counting = false;
thread_local call_counter::Counts counts;

} // namespace

namespace call_counter {

void start() {
    counts = Counts{};
    counting = true;
}

Counts stop() {
    counting = false;
    return counts;
}

} // namespace call_counter

#define COUNTER_EXPORT extern "C" __attribute__((visibility("default")))

COUNTER_EXPORT void* malloc(size_t size) {
    if (counting)
        ++counts.allocations;
    return __libc_malloc(size);
}

COUNTER_EXPORT void* calloc(size_t count, size_t size) {
    if (counting)
        ++counts.allocations;
    return __libc_calloc(count, size);
}

COUNTER_EXPORT void* realloc(void* p, size_t size) {
    if (counting)
        ++counts.allocations;
    return __libc_realloc(p, size);
}

COUNTER_EXPORT ssize_t read(int fd, void* buf, size_t count) {
    if (counting)
        ++counts.reads;
    return syscall(SYS_read, fd, buf, count);
}
