// What the HID link shares between its own files, and what tests look at.
#pragma once

#include <cstdint>

namespace tolvex {

class THidThread;

constexpr uint32_t hid_report_size = 256;
// The input report the reader has just read. Reader thread only.
extern uint8_t hid_report[hid_report_size];

// Reassembles one input report (byte 1 the packet header, then the
// payload) and publishes the message it completes. Reader thread only.
void hid_accept_report(const uint8_t* report);
// Drops a message half reassembled, wiped: the reader's end, when the
// device went in the middle of one. Reader thread only.
void hid_drop_assembly();

// The reader's last act: marks `reader` finished if it is still the link's
// reader. Afterwards the reader object may be gone.
void hid_reader_finished(const THidThread* reader);

// true while the link holds a reader (hid_reader is not null).
bool hid_reader_held();

} // namespace tolvex
