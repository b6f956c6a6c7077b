// The table of card cases every transport runs (card_cases.cpp through the
// MSR_ exports on the default link, tests/links through links of their
// own): what a case does to the card and what reading it back must give.
#pragma once

#include <string>

#include "tests/cards/card_cases.h"

namespace tolvex::test {

// What a case does to the card and what reading it back must give.
enum class Op { read, raw_read, write, raw_write, erase };

struct CardCase {
    const char* name;
    Op op;
    // write: the three texts; raw_write: the three data parts, encoded with
    // MSR_EncodeTrack (sentinels added).
    const char* data[3];
    int erase_mask;
    // The operation waits for a swipe (no card on the head) and the poll
    // must say "no reply yet", leaving the buffers alone, until it comes.
    bool wait_for_swipe;
    // Track texts the card reads afterwards; nullptr: the sample card's.
    const char* after[3];
};

// Texts long enough that the write frame and the read reply span several
// HID packets.
inline const CardCase kCases[] = {
    {"read waits for the swipe", Op::read, {}, 0, true, {}},
    {"raw read decodes to the card text", Op::raw_read, {}, 0, false, {}},
    {"write then read back",
     Op::write,
     {"%THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789^WRITTEN/BACK^99?",
      ";98765432109876543210=0123456789012?",
      ";1111122222333334444455555666667777788888999990000?"},
     0,
     true,
     {"%THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG 0123456789^WRITTEN/BACK^99?",
      ";98765432109876543210=0123456789012?",
      ";1111122222333334444455555666667777788888999990000?"}},
    {"short write then read back",
     Op::write,
     {"%NEW^HOLDER?", ";4242=99?", ";7?"},
     0,
     false,
     {"%NEW^HOLDER?", ";4242=99?", ";7?"}},
    {"raw write of encoded tracks then read back",
     Op::raw_write,
     {"RAW WRITE 1^HID", "5555444433332222=1", "31415926535897932"},
     0,
     false,
     {"%RAW WRITE 1^HID?", ";5555444433332222=1?", ";31415926535897932?"}},
    {"erase track 2", Op::erase, {}, 0x02, false, {nullptr, "", nullptr}},
    {"erase tracks 1 and 3", Op::erase, {}, 0x05, false, {"", nullptr, ""}},
    // Only the low byte of the mask goes out.
    {"erase all with a wide mask", Op::erase, {}, 0x107, false, {"", "", ""}},
};

// nullptr in `after` keeps the sample card's text; "" is a blank track.
inline std::string expected_text(const CardCase& c, int t) {
    return c.after[t] == nullptr ? kCardText[t] : c.after[t];
}

} // namespace tolvex::test
