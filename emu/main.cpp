// tolvex-emu: the device model served on a pseudo-terminal.
//
// It prints the data terminal's path on the first line of standard output
// and, with --control, the control terminal's path on the second, then
// serves until SIGTERM or SIGINT, removing its links on the way out.
#include "emu/card_options.h"
#include "emu/pty_server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/help_format.h"

#include <CLI/CLI.hpp>

namespace {

tolvex::emu::PtyServer* g_server = nullptr;

extern "C" void on_signal(int) {
    if (g_server != nullptr)
        g_server->stop();
}

} // namespace

int main(int argc, char** argv) {
    using namespace tolvex::emu;
    std::string link, control_link, error;
    CardOptions options;
    uint32_t swipe_after = 0;
    uint32_t baud = 0;

    CLI::App app("tolvex-emu: the card reader/writer's device model on a pseudo-terminal. It "
                 "prints the data terminal's path (and, with --control, the control terminal's) "
                 "and serves until SIGTERM or SIGINT.",
                 "tolvex-emu");
    tolvex::help::use_tool_words(app);
    app.add_option("--link", link, "make PATH a symbolic link to the data terminal")
        ->type_name("PATH");
    app.add_option("--control", control_link,
                   "also serve a control terminal, linked at PATH; it takes one request per "
                   "line (swipe, card-present on|off, fault WORD..., track N TEXT, raw N HEX, "
                   "card JSON|FILE, blank, power-on) and answers \"ok\" or \"error: ...\"")
        ->type_name("PATH");
    app.add_option("--swipe-after", swipe_after,
                   "swipe the card MS milliseconds after an operation starts waiting for it")
        ->type_name("MS")
        ->check(tolvex::help::whole_number(0, 3600000));
    app.add_option("--baud", baud,
                   "listen at RATE only: what the host sends at another rate goes unanswered")
        ->type_name("RATE")
        ->check(tolvex::help::whole_number(1, 4000000));
    add_card_options(app, options, "tolvex-emu");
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
        std::fprintf(stderr, "tolvex-emu: %s\n", error.c_str());
        return 2;
    }

    PtyServer server;
    if (!server.open(!control_link.empty(), error) ||
        (!link.empty() && !server.make_link(link, false, error)) ||
        (!control_link.empty() && !server.make_link(control_link, true, error))) {
        std::fprintf(stderr, "tolvex-emu: %s\n", error.c_str());
        return 1;
    }
    server.swipe_after_ms = swipe_after;
    server.baud = baud;
    std::shared_ptr<std::FILE> trace;
    server.with_device([&](Device& d) {
        apply_card_options(options, d);
        trace = start_trace(options, d, error);
    });
    if (!options.trace_file.empty() && trace == nullptr) {
        std::fprintf(stderr, "tolvex-emu: %s\n", error.c_str());
        return 1;
    }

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
