// The command-line options that every emulator program takes for the card
// and the device's behaviour (--card FILE, --track1/2/3 TEXT,
// --card-present, --faults LIST), plus --trace FILE, on CLI11.
#pragma once

#include "emu/card_file.h"
#include "emu/device.h"

#include <cstdio>
#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace tolvex::emu {

struct CardOptions {
    std::string card_file;
    std::string track_text[3];
    bool track_given[3] = {false, false, false};
    std::string faults_text;
    bool card_present = false;
    std::string trace_file;

    // Filled by finish_card_options.
    LoadedCard card;
    Faults faults;
};

// Adds the options to `app`, and the list of faults to its footer.
void add_card_options(CLI::App& app, CardOptions& options);

// Loads the card image, then applies the track texts over it (wherever they
// came on the line) and reads the fault list; false with `error` set.
bool finish_card_options(CardOptions& options, std::string& error);

// Puts the card, its coercivity, the faults and the card-present setting
// into the device.
void apply_card_options(const CardOptions& options, Device& device);

// Opens the trace file when one was asked for and hooks it to the device:
// one line per chunk from the host and per reply, with the seconds since the
// start and the bytes in hex. false with `error` when the file cannot be
// made. The file stays open until the returned holder goes.
std::shared_ptr<std::FILE> start_trace(const CardOptions& options, Device& device,
                                       std::string& error);

} // namespace tolvex::emu
