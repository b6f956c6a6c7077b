// The skeleton of the emulator's programs (tolvex-emu, tolvex-emu-uhid,
// tolvex-emu-usb): one command line, one order of setting up and one way
// of stopping, with a server per transport (ProgramServer) for the rest.
//
//  1. The command line in the tools' words (tool/help_format.h): -h,--help,
//     the server's own options, the card options (emu/card_options.h) and
//     --version. Exit 0 after the help or the version, 2 for a usage
//     failure or a card the options cannot make.
//  2. The model gets the card, the faults and the trace; exit 1 when the
//     trace file cannot be made.
//  3. SIGINT, SIGTERM and SIGHUP end serving (tool/stop_signals.h), so that
//     the server removes what it made; SIGPIPE is ignored.
//  4. The server starts (exit 1 with its message when it cannot) and says
//     on standard output what it serves.
//  5. It serves until the program is to end, then stops: exit 0, or 1 when
//     serving failed.
// Messages go to standard error as "PROGRAM: message".
//
// POSIX, like the servers.
#pragma once

#include "emu/device.h"

#include <functional>
#include <string>

namespace CLI {
class App;
}

namespace tolvex::emu {

class ProgramServer {
  public:
    virtual ~ProgramServer() = default;

    // The server's own options, shown after --help and before the card
    // options.
    virtual void add_options(CLI::App& app) { (void)app; }
    // Runs f on the model, serialised with serving; also before start().
    virtual void with_device(const std::function<void(Device&)>& f) = 0;
    // Starts serving. false with `error`; what was made is removed again.
    virtual bool start(std::string& error) = 0;
    // What standard output shows once the server serves, whole lines.
    virtual std::string ready_text() = 0;
    // Serves until the program is to end. The default takes requests on
    // standard input, one per line (a line end of "\r\n" as well), and
    // answers each with one line on standard output: a request of the
    // server's own (request()) or one of the control language
    // (emu/control.h). It returns at end of input, or once `stop_fd`
    // becomes readable (a stop signal came).
    virtual bool serve(int stop_fd, std::string& error);
    // One of the server's own requests: true with its answer line, false
    // for a line that is not one.
    virtual bool request(const std::string& line, std::string& answer) {
        (void)line;
        (void)answer;
        return false;
    }
    // Called inside the handler of a stop signal, for a server whose
    // serve() waits on something of its own: only what is safe there.
    virtual void interrupt() {}
    // Ends serving and removes what start() made.
    virtual void stop() {}
};

// The answer line of a request the server carries out with `request`
// (unplug, replug): "ok", or "error: " and what the server's error() says
// once the request has failed.
template <class Server> std::string answer_of(Server& server, bool (Server::*request)()) {
    return (server.*request)() ? std::string("ok") : "error: " + server.error();
}

// The program: `name` for the command line and the messages, `description`
// the first paragraph of its help page.
int run_program(int argc, char** argv, const char* name, const char* description,
                ProgramServer& server);

} // namespace tolvex::emu
