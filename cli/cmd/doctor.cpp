// `tolvex doctor`: what stands between the user and the reader, and how to
// fix it (cli/doctor.h). Exit code 5 when no reader is ready.
#include "cli/doctor.h"
#include "cli/command.h"

#include "tool/version.h"

namespace tolvex::cli {

namespace {

class Doctor : public Command {
  public:
    int run(Console& c) override {
        doctor::Request r;
        r.port = c.settings().port;
        r.baud = c.settings().baud;
        r.tool_version = tool::version();
        const doctor::Report res = doctor::run(r, doctor::system_os(), doctor::library_prober());
        c.show(doctor::text(res), doctor::document(res));
        return res.ready() ? 0 : static_cast<int>(Kind::no_device);
    }
};

} // namespace

std::unique_ptr<Command> make_doctor() {
    return std::make_unique<Doctor>();
}

} // namespace tolvex::cli
