// The command-line options that both emulator programs take for the card
// and the device's behaviour: --card FILE, --track1/2/3 TEXT,
// --card-present, --faults LIST.
#pragma once

#include "emu/device.h"

#include <string>

namespace tolvex::emu {

struct CardOptions {
    Card card;
    Faults faults;
    bool card_present = false;
    // Track texts apply after every option is read, so that they stand over
    // a --card image wherever they come on the line.
    std::string track_text[3];
    bool track_given[3] = {false, false, false};
};

// The help lines for these options.
extern const char card_options_usage[];

// Looks at argv[i]: 0 when it is not one of these options, the number of
// arguments it took (1 or 2) when it is, -1 with `error` set when its value
// is missing or wrong.
int parse_card_option(int argc, char** argv, int i, CardOptions& options, std::string& error);

// Applies the track texts given; false with `error` set when a track cannot
// hold its text.
bool finish_card_options(CardOptions& options, std::string& error);

// Puts the card, faults and card-present setting into the device.
void apply_card_options(const CardOptions& options, Device& device);

} // namespace tolvex::emu
