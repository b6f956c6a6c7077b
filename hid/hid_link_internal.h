// What the HID link shares between its own files (the reader thread's side),
// and what the reassembly's fuzzer and tests feed.
#pragma once

#include <cstdint>

#include "hid/hid_link.h"

namespace tolvex {

// Reassembles one input report (byte 1 the packet header, then the
// payload) and publishes the message it completes. Reader thread only.
void hid_accept_report(HidLink& link, const uint8_t* report);
// Drops a message half reassembled, wiped: the reader's end, when the
// device went in the middle of one. Reader thread only, or once none runs.
void hid_drop_assembly(HidLink& link);

// The reader's last act: marks `reader` finished if it is still the link's
// reader. Afterwards the reader object may be gone.
void hid_reader_finished(HidLink& link, const THidThread* reader);

} // namespace tolvex
