// The card cases that every transport runs: one table, linked into each
// program that has an emulated reader behind a transport (the serial line
// of tests/e2e, the fake HID access and the kernel HID device of tests/vm).
// The program says where its reader is with card_reader().
#pragma once

#include <string>

namespace card_cases {

struct CardReader {
    // What MSR_InitComm opens ("HID", or the serial port's name) and at
    // which baud rate.
    const char* port;
    unsigned int baud_rate;
    // Sends one request of the emulator's control language (emu/control.h)
    // to the reader; true when it answered "ok", the answer in *answer.
    bool (*control)(const std::string& line, std::string* answer);
};

// The reader of this program.
const CardReader& card_reader();

} // namespace card_cases
