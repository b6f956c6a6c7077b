// The open devices of a HID backend: a fixed table of slots, so that opening
// allocates nothing, with handles 1 to N naming them. A slot is claimed and
// released only by a backend's open and close, which the caller never runs
// concurrently with a use of the same handle; claiming itself is safe from
// any thread.
#pragma once

#include <atomic>
#include <cstddef>

#include "hid/hid_os.h"

namespace tolvex::hid_os {

template <typename Slot, size_t N> class HandleTable {
  public:
    // A free slot, marked used, and its handle; invalid_handle (and no slot)
    // when every slot is taken.
    Handle claim(Slot** slot) {
        for (size_t i = 0; i < N; ++i) {
            bool expected = false;
            if (entries_[i].used.compare_exchange_strong(expected, true)) {
                *slot = &entries_[i].slot;
                return static_cast<Handle>(i + 1);
            }
        }
        *slot = nullptr;
        return invalid_handle;
    }

    // The slot of an open handle, or null.
    Slot* find(Handle h) {
        if (h <= 0 || static_cast<size_t>(h) > N)
            return nullptr;
        Entry& e = entries_[h - 1];
        return e.used.load() ? &e.slot : nullptr;
    }

    // Gives the slot of h back; the backend has reset its fields.
    void release(Handle h) {
        if (h > 0 && static_cast<size_t>(h) <= N)
            entries_[h - 1].used.store(false);
    }

  private:
    struct Entry {
        std::atomic<bool> used{false};
        Slot slot;
    };
    Entry entries_[N];
};

} // namespace tolvex::hid_os
