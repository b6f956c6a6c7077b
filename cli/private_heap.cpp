// The tools' heap: every block the C++ heap frees is wiped first. Card data
// passes through containers the tools do not own the memory of - the
// strings and documents of nlohmann-json, cpp-httplib's requests and
// responses, the standard library's reallocations - and each copy they
// make ends with a delete here. Replacing the global operators reaches
// every one of them, the ones in the shared cpp-httplib included, which
// no allocator parameter would (docs/privacy.md). Only the programs link
// this; the libraries leave the heap to their host.
#include <cstdlib>
#include <new>

#include "base/wipe.h"
#include "cli/hardening.h"

namespace {

void* allocate(std::size_t size) {
    if (size == 0)
        size = 1;
    for (;;) {
        if (void* p = std::malloc(size))
            return p;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void release(void* block) noexcept {
    if (block == nullptr)
        return;
    tolvex::wipe(block, tolvex::cli::hardening::heap_block_size(block));
    std::free(block);
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}
