// `tolvex serve`: the local web page for reading, writing, verifying,
// erasing and backing up cards (cli/web/, embedded in the program).
//
// It listens on 127.0.0.1 only unless told otherwise (then it warns), makes
// a random token at start and prints the page's address with it (and opens
// it in a browser where one can be opened). Every request passes the rules
// of serve_gate.h; device actions are POST /api/ACTION with a JSON body and
// answer the document that `tolvex --json ACTION` prints.
#pragma once

#include "cli/command.h"

#include <atomic>
#include <string>

namespace CLI {
class App;
}

namespace tolvex::serve {

struct ServeOptions {
    // The tool's settings: --port, --baud, --timeout (a swipe wait; 0 waits
    // until cancelled) and --quiet (no request log on stderr).
    cli::Settings settings;
    std::string port_name;              // --port-name, the same as --port ("" not given)
    std::string listen = "127.0.0.1:0"; // ADDRESS:PORT; port 0 picks a free one
    bool no_browser = false;
    // The tool's commands: those marked as page actions are the page's.
    cli::CommandTable commands;
};

// Adds serve's own options to the `serve` subcommand.
void add_serve_options(CLI::App& serve, ServeOptions& options);

// Runs the server until `interrupted` turns true (the tool's Ctrl-C flag);
// an action waiting for a swipe is cancelled then (the device is reset).
// Exit codes as the tool's: 0 after an interrupt, 2 for a bad --listen, 1
// when the address cannot be bound.
int run_serve(const ServeOptions& options, const std::atomic<bool>& interrupted);

} // namespace tolvex::serve
