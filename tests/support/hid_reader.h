// What the HID tests see of a link's reader thread, from the link's own
// state (hid/hid_link.h) and under the link's lock, as the link reads it.
#pragma once

#include <mutex>

#include "hid/hid_link.h"

namespace tolvex::test {

// true while the link holds a reader: one started and not yet released by
// a stop (also one the stop could not end).
inline bool reader_held(HidLink& link) {
    std::lock_guard<std::mutex> lock(link.link_mutex);
    return link.reader != nullptr;
}

} // namespace tolvex::test
