// Where an operating-system seam keeps the backend table in use: the
// platform's own unless a test installed another (serial_port.h, hid_os.h).
// Reading it is one atomic load on every call of the seam.
#pragma once

#include <atomic>

namespace tolvex {

template <class Table> class BackendSlot {
  public:
    explicit constexpr BackendSlot(const Table& platform) : platform_(platform) {}

    const Table& get() const {
        const Table* t = installed_.load(std::memory_order_acquire);
        return t != nullptr ? *t : platform_;
    }
    // nullptr puts the platform's table back.
    void install(const Table* table) { installed_.store(table, std::memory_order_release); }
    const Table& platform() const { return platform_; }

  private:
    const Table& platform_;
    std::atomic<const Table*> installed_{nullptr};
};

} // namespace tolvex
