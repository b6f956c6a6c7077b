// tolvex-emu-uhid: the device model served as a kernel HID device through
// /dev/uhid (Linux with the uhid module, and the right to open /dev/uhid).
// A host program then finds the reader as "HID" exactly as it finds the
// real one.
//
// Requests come on standard input, one per line, in the control language of
// tolvex-emu, plus "unplug" and "replug"; each gets one answer line on
// standard output. The device goes at end of input or on a signal: the
// kernel removes it when /dev/uhid is closed, however the process ends.
#include "emu/card_options.h"
#include "emu/control.h"
#include "emu/uhid_linux.h"

#include <cstdio>
#include <iostream>
#include <string>

namespace {

const char kUsage[] = "usage: tolvex-emu-uhid [options]\n";
const char kRequests[] =
    "Standard input takes one request per line (swipe, card-present on|off,\n"
    "fault WORD..., track N TEXT, raw N HEX, card JSON|FILE, blank, power-on,\n"
    "unplug, replug) and answers \"ok\" or \"error: ...\".\n";

int usage_error(const std::string& what) {
    std::fprintf(stderr, "tolvex-emu-uhid: %s\n%s%s%s", what.c_str(), kUsage,
                 tolvex::emu::card_options_usage, kRequests);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tolvex::emu;
    CardOptions options;
    std::string error;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("%s%s%s", kUsage, tolvex::emu::card_options_usage, kRequests);
            return 0;
        }
        const int taken = parse_card_option(argc, argv, i, options, error);
        if (taken < 0)
            return usage_error(error);
        if (taken == 0)
            return usage_error("unknown option " + a);
        i += taken - 1;
    }
    if (!finish_card_options(options, error))
        return usage_error(error);

    Device device;
    apply_card_options(options, device);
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
