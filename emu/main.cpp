// tolvex-emu: the device model served on a pseudo-terminal.
//
// It prints the data terminal's path on the first line of standard output
// and, with --control, the control terminal's path on the second, then
// serves until SIGTERM or SIGINT, removing its links on the way out.
#include "emu/card_file.h"
#include "emu/control.h"
#include "emu/pty_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "usage: tolvex-emu [options]\n"
    "  --link PATH          make PATH a symbolic link to the data terminal\n"
    "  --control PATH       also serve a control terminal, linked at PATH; it takes\n"
    "                       one request per line (swipe, card-present on|off,\n"
    "                       fault WORD..., track N TEXT, raw N HEX, card JSON|FILE,\n"
    "                       blank, power-on) and answers \"ok\" or \"error: ...\"\n"
    "  --card FILE          the card, from a JSON card image\n"
    "  --track1 TEXT        track 1 text (also --track2, --track3)\n"
    "  --card-present       card operations complete without waiting for a swipe\n"
    "  --swipe-after MS     swipe the card MS milliseconds after an operation starts\n"
    "                       waiting for it\n"
    "  --faults LIST        comma-separated: silent, short, garbage, status,\n"
    "                       pause[=MS], overlong, leftover, delay=MS\n";

tolvex::emu::PtyServer* g_server = nullptr;

extern "C" void on_signal(int) {
    if (g_server != nullptr)
        g_server->stop();
}

int usage_error(const std::string& what) {
    std::fprintf(stderr, "tolvex-emu: %s\n%s", what.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tolvex::emu;
    std::string link, control_link, error;
    std::string track_text[3];
    bool track_given[3] = {false, false, false};
    Card card;
    Faults faults;
    bool card_present = false;
    unsigned long swipe_after = 0;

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
        if (a == "--link") {
            link = v;
        } else if (a == "--control") {
            control_link = v;
        } else if (a == "--card") {
            std::string json;
            if (!read_text_file(v, json))
                return usage_error("cannot read " + v);
            if (!parse_card_json(json, card, error))
                return usage_error(v + ": " + error);
        } else if (a == "--track1" || a == "--track2" || a == "--track3") {
            const int t = a[7] - '1';
            track_text[t] = v;
            track_given[t] = true;
        } else if (a == "--swipe-after") {
            char* end = nullptr;
            swipe_after = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || swipe_after > 3600000)
                return usage_error("--swipe-after takes milliseconds");
        } else if (a == "--faults") {
            if (!parse_faults(v, faults, error))
                return usage_error(error);
        } else {
            return usage_error("unknown option " + a);
        }
    }
    for (int t = 0; t < 3; ++t) {
        if (track_given[t] && !track_from_text(t + 1, track_text[t], card.tracks[t]))
            return usage_error("track " + std::to_string(t + 1) + " cannot hold \"" +
                               track_text[t] + "\"");
    }

    PtyServer server;
    if (!server.open(!control_link.empty(), error) ||
        (!link.empty() && !server.make_link(link, false, error)) ||
        (!control_link.empty() && !server.make_link(control_link, true, error))) {
        std::fprintf(stderr, "tolvex-emu: %s\n", error.c_str());
        return 1;
    }
    server.swipe_after_ms = static_cast<uint32_t>(swipe_after);
    server.with_device([&](Device& d) {
        d.card() = card;
        d.faults() = faults;
        d.settings().card_present = card_present;
    });

    g_server = &server;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::printf("%s\n", server.data_path().c_str());
    if (!control_link.empty())
        std::printf("%s\n", server.control_path().c_str());
    std::fflush(stdout);

    const bool ok = server.run(error);
    g_server = nullptr;
    if (!ok) {
        std::fprintf(stderr, "tolvex-emu: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
