// The HID implementation of the byte channel (see link/channel.h for the
// contract): packets carried in feature reports out and input reports in,
// and the reader thread that reassembles replies.
#pragma once

#include <cstdint>

namespace tolvex {

// 0: device opened and reader started; 1: device opened, but a reader is
// still held, so none was started; 2: no device found or opened.
int hid_link_start();
// 0: no reader was ended (the device is closed all the same); 1: the reader
// ended; 2: the reader was ended forcibly.
int hid_link_stop();

int hid_send(uint32_t count, const uint8_t* bytes);
int hid_receive(uint32_t count, uint8_t* dest);
int hid_pending();

} // namespace tolvex
