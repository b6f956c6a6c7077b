// `tolvex info`: the library's version, the device's model, firmware,
// coercivity and leading zeros. On the page too, and as the answer of its
// "connect" (the reader it opened).
#include "cli/command.h"

namespace tolvex::cli {

namespace {

struct InfoResult {
    std::string port;
    Info info;
};

InfoResult read(Link& link) {
    InfoResult res;
    Device& d = link.open();
    res.port = d.port;
    res.info = read_info(d.link);
    return res;
}

std::string text(const InfoResult& res) {
    const Info& info = res.info;
    return "port:         " + res.port + "\nlibrary:      " + info.library + " (" +
           info.library_version + ")" + "\nmodel:        " + info.model +
           "\nfirmware:     " + info.firmware + "\ncoercivity:   " + info.coercivity +
           "\nleading zero: tracks 1 and 3 " + std::to_string(info.leading_zero_13) + ", track 2 " +
           std::to_string(info.leading_zero_2) + "\n";
}

class InfoCommand : public Command {
  public:
    int run(Console& c) override {
        const InfoResult res = read(c.link());
        c.show(text(res), info_json(res.port, res.info));
        return 0;
    }
    Json act(Page& page, const Json&) override {
        const InfoResult res = read(page.link());
        return info_json(res.port, res.info);
    }
};

} // namespace

std::unique_ptr<Command> make_info() {
    return std::make_unique<InfoCommand>();
}

} // namespace tolvex::cli
