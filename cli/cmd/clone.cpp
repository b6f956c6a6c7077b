// `tolvex clone`: a master card read, then --count copies written, on the
// same reader or on the one --to names. Not a page action.
#include "cli/command.h"

#include "tool/help_format.h"

#include <cstdio>

#include <CLI/CLI.hpp>

namespace tolvex::cli {

namespace {

struct CloneRequest {
    int count = 1; // 1 to 1000, checked as the option is read
    bool verify = false;
    std::string to; // --to: the reader that writes the copies ("" the master's own)
};
struct CloneResult {
    std::string port;
    std::string to; // the port the copies were written on
};

// Reads the master on `link` and writes the copies on `to` (the same link
// when to is null). `copied` (may be empty) is called after each copy with
// its number.
CloneResult clone(const CloneRequest& r, Link& link, Link* to, const Wait& wait,
                  const std::function<void(int copy)>& copied) {
    CloneResult res;
    Device& master_reader = link.open();
    res.port = master_reader.port;
    if (r.to == res.port)
        throw Error(Kind::usage, "--to names the reader of the master card; leave it out to "
                                 "write the copies on the same reader");
    // Both readers are open before the master is read, so that a writer that
    // cannot be opened fails before anyone swipes.
    Device& writer = to != nullptr ? to->open() : master_reader;
    res.to = writer.port;
    Wait master = wait;
    if (master.prompt)
        master.prompt = [&](const std::string&) { wait.prompt("the master card"); };
    const image::CardImage img = image_from_read(read_card(master_reader.link, true, master), "");
    for (int k = 1; k <= r.count; ++k) {
        Wait copy = wait;
        const std::string what =
            "blank card " + std::to_string(k) + " of " + std::to_string(r.count);
        if (copy.prompt)
            copy.prompt = [&](const std::string&) {
                wait.prompt(r.verify ? what + ", then again to verify" : what);
            };
        restore_image(writer.link, img, r.verify, copy);
        if (copied)
            copied(k);
    }
    return res;
}

Json document(const CloneRequest& r, const CloneResult& res) {
    return {{"ok", true},   {"command", "clone"}, {"port", res.port},
            {"to", res.to}, {"copies", r.count},  {"verified", r.verify}};
}

class Clone : public Command {
  public:
    void add_options(CLI::App& sub) override {
        add_show_private(sub, *this);
        sub.add_option("--count", request_.count, "copies to write")
            ->type_name("N")
            ->capture_default_str()
            ->check(help::whole_number(1, 1000));
        sub.add_flag("--verify", request_.verify, "read each copy back and compare");
        sub.add_option("--to", request_.to,
                       "write the copies on this reader (as --port names it), the master "
                       "staying on --port")
            ->type_name("NAME");
    }

    int run(Console& c) override {
        Link* to = request_.to.empty() ? nullptr : &c.link_to(request_.to);
        const CloneResult res = clone(request_, c.link(), to, c.wait(), [&](int k) {
            c.finish_prompt();
            if (!c.settings().json)
                std::printf("copy %d of %d%s\n", k, request_.count,
                            request_.verify ? " written and verified" : " written");
            std::fflush(stdout);
        });
        c.show("", document(request_, res));
        return 0;
    }

  private:
    CloneRequest request_;
};

} // namespace

std::unique_ptr<Command> make_clone() {
    return std::make_unique<Clone>();
}

} // namespace tolvex::cli
