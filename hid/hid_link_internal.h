// What the HID link shares between its own files, and what tests look at.
#pragma once

#include <cstdint>

#include "hid/hid_link.h"

namespace tolvex {

// Reassembles one input report (byte 1 the packet header, then the
// payload) and publishes the message it completes. Reader thread only.
void hid_accept_report(HidLink& link, const uint8_t* report);

// The reader's last act: marks `reader` finished if it is still the link's
// reader. Afterwards the reader object may be gone.
void hid_reader_finished(HidLink& link, const THidThread* reader);

// true while the link holds a reader (its reader is not null).
bool hid_reader_held(HidLink& link);

} // namespace tolvex
