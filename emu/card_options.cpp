#include "emu/card_options.h"

#include "emu/card_file.h"
#include "emu/control.h"

namespace tolvex::emu {

const char card_options_usage[] =
    "  --card FILE          the card, from a JSON card image\n"
    "  --track1 TEXT        track 1 text (also --track2, --track3)\n"
    "  --card-present       card operations complete without waiting for a swipe\n"
    "  --faults LIST        comma-separated: silent, short, garbage, status,\n"
    "                       pause[=MS], overlong, leftover, delay=MS\n";

int parse_card_option(int argc, char** argv, int i, CardOptions& options, std::string& error) {
    const std::string a = argv[i];
    if (a == "--card-present") {
        options.card_present = true;
        return 1;
    }
    const bool track = a == "--track1" || a == "--track2" || a == "--track3";
    if (a != "--card" && a != "--faults" && !track)
        return 0;
    if (i + 1 >= argc) {
        error = "missing value after " + a;
        return -1;
    }
    const std::string v = argv[i + 1];
    if (track) {
        const int t = a[7] - '1';
        options.track_text[t] = v;
        options.track_given[t] = true;
    } else if (a == "--card") {
        std::string json;
        if (!read_text_file(v, json)) {
            error = "cannot read " + v;
            return -1;
        }
        if (!parse_card_json(json, options.card, error)) {
            error = v + ": " + error;
            return -1;
        }
    } else if (!parse_faults(v, options.faults, error)) {
        return -1;
    }
    return 2;
}

bool finish_card_options(CardOptions& options, std::string& error) {
    for (int t = 0; t < 3; ++t) {
        if (options.track_given[t] &&
            !track_from_text(t + 1, options.track_text[t], options.card.tracks[t])) {
            error =
                "track " + std::to_string(t + 1) + " cannot hold \"" + options.track_text[t] + "\"";
            return false;
        }
    }
    return true;
}

void apply_card_options(const CardOptions& options, Device& device) {
    device.card() = options.card;
    device.faults() = options.faults;
    device.settings().card_present = options.card_present;
}

} // namespace tolvex::emu
