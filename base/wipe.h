// Wiping card data: every copy of a track that the library (or a tool
// around it) makes is overwritten with zeros once it has been handed on, so
// that no reading of the process's memory, and no dump of it, finds the
// card afterwards. The wipe is one the compiler may not drop as a dead
// store (explicit_bzero on POSIX, SecureZeroMemory on Windows: wipe_posix.cpp,
// wipe_win32.cpp). It allocates nothing, takes no lock and costs what a
// memset of the same bytes costs.
//
// What owns a buffer wipes it: the receive buffers where their bytes have
// been taken, the frames once sent, scratch arrays when their scope ends
// (Wiped below, on every path out).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tolvex {

// Overwrites `count` bytes at `bytes` with zeros. Harmless for count 0 (and
// then for a null pointer).
void wipe(void* bytes, size_t count) noexcept;

// The same for a buffer of atomic bytes, which a plain wipe may not touch:
// relaxed stores, which the compiler keeps as it keeps every atomic store.
inline void wipe(std::atomic<uint8_t>* bytes, size_t count) noexcept {
    for (size_t i = 0; i < count; ++i)
        bytes[i].store(0, std::memory_order_relaxed);
}

// Overwrites 64 KiB of the stack below the caller's frame: what the calls
// it has made left in their dead frames (an HTTP library's read buffer, a
// JSON document's dump). For a front-end's handler of card data, once the
// data has gone out; the library's own frames wipe their buffers
// themselves. In tolvex_wipe only (wipe_stack.cpp).
void wipe_dead_stack() noexcept;

// Wipes a range when its scope ends, however it ends: for a local buffer of
// card data with several ways out.
class Wiped {
  public:
    Wiped(void* bytes, size_t count) noexcept : bytes_(bytes), count_(count) {}
    template <typename T, size_t N>
    explicit Wiped(T (&array)[N]) noexcept : Wiped(array, sizeof array) {}
    ~Wiped() { wipe(bytes_, count_); }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

  private:
    void* bytes_;
    size_t count_;
};

} // namespace tolvex
