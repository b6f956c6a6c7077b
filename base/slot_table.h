// A fixed table of objects handed out and given back, so that what a link
// opens (a serial port) takes no allocation: `N` slots of T, each taken by
// one opener at a time. Taking and giving back are safe from any thread.
#pragma once

#include <atomic>
#include <cstddef>

namespace tolvex {

template <class T, size_t N> class SlotTable {
  public:
    // A free slot's object, reset to T{}; nullptr when every slot is taken.
    T* take() {
        for (Slot& s : slots_) {
            bool expected = false;
            if (s.used.compare_exchange_strong(expected, true)) {
                s.value = T{};
                return &s.value;
            }
        }
        return nullptr;
    }
    // Gives back an object take() gave; anything else is ignored.
    void give(T* value) {
        for (Slot& s : slots_)
            if (&s.value == value)
                s.used.store(false);
    }

  private:
    struct Slot {
        std::atomic<bool> used{false};
        T value;
    };
    Slot slots_[N];
};

} // namespace tolvex
