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

#include "cli/help_format.h"

#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
    using namespace tolvex::emu;
    CardOptions options;
    std::string error;

    CLI::App app("tolvex-emu-uhid: the card reader/writer's device model as a kernel HID device "
                 "(/dev/uhid). Standard input takes one request per line (swipe, card-present "
                 "on|off, fault WORD..., track N TEXT, raw N HEX, card JSON|FILE, blank, "
                 "power-on, unplug, replug) and answers \"ok\" or \"error: ...\".",
                 "tolvex-emu-uhid");
    tolvex::help::use_tool_words(app);
    add_card_options(app, options, "tolvex-emu-uhid");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version are "errors" of CLI11 that exit 0.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::fputs(tolvex::help::failure(app, e).c_str(), stderr);
        return 2;
    }
    if (!finish_card_options(options, error)) {
        std::fprintf(stderr, "tolvex-emu-uhid: %s\n", error.c_str());
        return 2;
    }

    Device device;
    apply_card_options(options, device);
    std::shared_ptr<std::FILE> trace = start_trace(options, device, error);
    if (!options.trace_file.empty() && trace == nullptr) {
        std::fprintf(stderr, "tolvex-emu-uhid: %s\n", error.c_str());
        return 1;
    }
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
