// The card cases that every transport runs: one table, linked into each
// program that has an emulated reader behind a transport (the serial line
// of tests/e2e, the fake HID access and the kernel HID device of tests/vm).
// The program says where its reader is with card_reader().
#pragma once

#include <string>

namespace tolvex::test {

// The tracks of the card the reader holds at the start of every case.
inline const char* const kCardText[3] = {
    "%B4000001234567899^TOLVEX/TEST^2512101000000?",
    ";4000001234567899=25121010000000?",
    ";0123456789=0123?",
};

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

// Sends one control request to the reader of this program; the test fails
// unless it answers "ok".
void control(const std::string& line);

} // namespace tolvex::test
