// tolvex-emu: the device model served on a pseudo-terminal.
//
// It prints the data terminal's path on the first line of standard output
// and, with --control, the control terminal's path on the second, then
// serves until SIGTERM or SIGINT, removing its links on the way out.
#include "emu/card_options.h"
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
    "  --swipe-after MS     swipe the card MS milliseconds after an operation starts\n"
    "                       waiting for it\n";

tolvex::emu::PtyServer* g_server = nullptr;

extern "C" void on_signal(int) {
    if (g_server != nullptr)
        g_server->stop();
}

int usage_error(const std::string& what) {
    std::fprintf(stderr, "tolvex-emu: %s\n%s%s", what.c_str(), kUsage,
                 tolvex::emu::card_options_usage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tolvex::emu;
    std::string link, control_link, error;
    CardOptions options;
    unsigned long swipe_after = 0;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("%s%s", kUsage, tolvex::emu::card_options_usage);
            return 0;
        }
        const int taken = parse_card_option(argc, argv, i, options, error);
        if (taken < 0)
            return usage_error(error);
        if (taken > 0) {
            i += taken - 1;
            continue;
        }
        if (i + 1 >= argc)
            return usage_error("missing value after " + a);
        const std::string v = argv[++i];
        if (a == "--link") {
            link = v;
        } else if (a == "--control") {
            control_link = v;
        } else if (a == "--swipe-after") {
            char* end = nullptr;
            swipe_after = std::strtoul(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || swipe_after > 3600000)
                return usage_error("--swipe-after takes milliseconds");
        } else {
            return usage_error("unknown option " + a);
        }
    }
    if (!finish_card_options(options, error))
        return usage_error(error);

    PtyServer server;
    if (!server.open(!control_link.empty(), error) ||
        (!link.empty() && !server.make_link(link, false, error)) ||
        (!control_link.empty() && !server.make_link(control_link, true, error))) {
        std::fprintf(stderr, "tolvex-emu: %s\n", error.c_str());
        return 1;
    }
    server.swipe_after_ms = static_cast<uint32_t>(swipe_after);
    server.with_device([&](Device& d) { apply_card_options(options, d); });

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
