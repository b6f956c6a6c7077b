// tolvex-emu: the device model served on a pseudo-terminal.
//
// It prints the data terminal's path on the first line of standard output
// and, with --control, the control terminal's path on the second, then
// serves until SIGTERM or SIGINT, removing its links on the way out.
#include "emu/program.h"
#include "emu/pty_server.h"
#include "tool/help_format.h"

#include <CLI/CLI.hpp>

namespace {

using namespace tolvex::emu;

// The help page's first paragraph.
const char description[] =
    "tolvex-emu: the card reader/writer's device model on a pseudo-terminal. "
    "It prints the data terminal's path (and, with --control, the control "
    "terminal's) and serves until SIGTERM or SIGINT.";

class PtyProgram final : public ProgramServer {
  public:
    void add_options(CLI::App& app) override {
        app.add_option("--link", link_, "make PATH a symbolic link to the data terminal")
            ->type_name("PATH");
        app.add_option("--control", control_link_,
                       "also serve a control terminal, linked at PATH; it takes one request per "
                       "line (swipe, card-present on|off, fault WORD..., track N TEXT, raw N HEX, "
                       "card JSON|FILE, blank, power-on) and answers \"ok\" or \"error: ...\"")
            ->type_name("PATH");
        app.add_option("--swipe-after", server_.swipe_after_ms,
                       "swipe the card MS milliseconds after an operation starts waiting for it")
            ->type_name("MS")
            ->check(tolvex::help::whole_number(0, 3600000));
        app.add_option("--baud", server_.baud,
                       "listen at RATE only: what the host sends at another rate goes unanswered")
            ->type_name("RATE")
            ->check(tolvex::help::whole_number(1, 4000000));
    }
    void with_device(const std::function<void(Device&)>& f) override { server_.with_device(f); }
    bool start(std::string& error) override {
        const bool control = !control_link_.empty();
        return server_.open(control, error) &&
               (link_.empty() || server_.make_link(link_, false, error)) &&
               (!control || server_.make_link(control_link_, true, error));
    }
    std::string ready_text() override {
        return server_.data_path() + "\n" +
               (control_link_.empty() ? "" : server_.control_path() + "\n");
    }
    // The control terminal takes the requests; standard input is not read.
    bool serve(int, std::string& error) override { return server_.run(error); }
    void interrupt() override { server_.stop(); }

  private:
    PtyServer server_;
    std::string link_, control_link_;
};

} // namespace

int main(int argc, char** argv) {
    PtyProgram server;
    return run_program(argc, argv, "tolvex-emu", description, server);
}
