// `tolvex serve`: the local web page (cli/serve.h), whose actions are the
// commands of the table marked as page actions.
#include "cli/serve.h"
#include "cli/command.h"

namespace tolvex::cli {

namespace {

class Serve : public Command {
  public:
    void add_options(CLI::App& sub) override { serve::add_serve_options(sub, options_); }

    int run(Console& c) override {
        options_.settings = c.settings();
        options_.commands = command_table();
        if (!options_.port_name.empty()) {
            if (c.given("--port") && options_.port_name != c.settings().port)
                throw Error(Kind::usage, "serve: --port and --port-name name different ports");
            options_.settings.port = options_.port_name;
        }
        return serve::run_serve(options_, c.interrupted());
    }

  private:
    serve::ServeOptions options_;
};

} // namespace

std::unique_ptr<Command> make_serve() {
    return std::make_unique<Serve>();
}

} // namespace tolvex::cli
