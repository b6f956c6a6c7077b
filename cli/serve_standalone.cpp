// tolvex-serve: `tolvex serve` as a program of its own, until the
// command-line tool's main program carries the subcommand. Same options.
#include "cli/serve.h"

#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
    tolvex::serve::ServeOptions options;
    CLI::App app("tolvex serve: a local web page to read, write, verify, erase and back up cards",
                 "tolvex-serve");
    app.add_option("--port", options.port_name, "the reader's port")->type_name("NAME");
    app.add_option("--baud", options.baud, "baud rate of a serial reader")->capture_default_str();
    app.add_option("--timeout", options.timeout_s,
                   "seconds to wait for a swipe (0: until cancelled)")
        ->capture_default_str();
    app.add_flag("--quiet", options.quiet, "no request log on stderr");
    tolvex::serve::add_serve_options(app, options);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    return tolvex::serve::run_serve(options);
}
