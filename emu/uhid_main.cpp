// tolvex-emu-uhid: the device model served as a kernel HID device through
// /dev/uhid (Linux with the uhid module, and the right to open /dev/uhid).
// A host program then finds the reader as "HID" exactly as it finds the
// real one.
//
// Requests come on standard input, one per line, in the control language of
// tolvex-emu, plus "unplug" and "replug"; each gets one answer line on
// standard output. The device goes at end of input or on a signal: the
// kernel removes it when /dev/uhid is closed, however the process ends.
#include "emu/card_file.h"
#include "emu/control.h"
#include "emu/uhid_linux.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

const char kUsage[] =
    "usage: tolvex-emu-uhid [options]\n"
    "  --card FILE          the card, from a JSON card image\n"
    "  --track1 TEXT        track 1 text (also --track2, --track3)\n"
    "  --card-present       card operations complete without waiting for a swipe\n"
    "  --faults LIST        comma-separated: silent, short, garbage, status,\n"
    "                       pause[=MS], overlong, leftover, delay=MS\n"
    "Standard input takes one request per line (swipe, card-present on|off,\n"
    "fault WORD..., track N TEXT, raw N HEX, card JSON|FILE, blank, power-on,\n"
    "unplug, replug) and answers \"ok\" or \"error: ...\".\n";

int usage_error(const std::string& what) {
    std::fprintf(stderr, "tolvex-emu-uhid: %s\n%s", what.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tolvex::emu;
    Card card;
    Faults faults;
    bool card_present = false;
    std::string error;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--card-present") {
            card_present = true;
            continue;
        }
        if (i + 1 >= argc)
            return usage_error("missing value after " + a);
        const std::string v = argv[++i];
        if (a == "--card") {
            std::string json;
            if (!read_text_file(v, json))
                return usage_error("cannot read " + v);
            if (!parse_card_json(json, card, error))
                return usage_error(v + ": " + error);
        } else if (a == "--track1" || a == "--track2" || a == "--track3") {
            const int t = a[7] - '1';
            if (!track_from_text(t + 1, v, card.tracks[t]))
                return usage_error("track " + std::to_string(t + 1) + " cannot hold \"" + v + "\"");
        } else if (a == "--faults") {
            if (!parse_faults(v, faults, error))
                return usage_error(error);
        } else {
            return usage_error("unknown option " + a);
        }
    }

    Device device;
    device.card() = card;
    device.faults() = faults;
    device.settings().card_present = card_present;
    HidFraming framing(device);
    UhidServer server(framing);
    if (!server.start()) {
        std::fprintf(stderr, "tolvex-emu-uhid: %s\n", server.error().c_str());
        return 1;
    }
    std::printf("ok serving vendor 0x%04x product 0x%04x\n", kHidVendorId, kHidProductId);
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string answer;
        if (line == "unplug") {
            answer = server.unplug() ? "ok" : "error: " + server.error();
        } else if (line == "replug") {
            answer = server.replug() ? "ok" : "error: " + server.error();
        } else {
            server.with_device([&](Device& d) { answer = apply_control(d, line); });
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    server.stop();
    return 0;
}
