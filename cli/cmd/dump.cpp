// `tolvex dump FILE`: one raw read into a card image, written 0600 and
// atomically, or to standard output for "-". On the page: the image goes
// back to the page, which offers it as a download.
#include "cli/command.h"
#include "cli/console.h"

#include <cstdio>

#include <CLI/CLI.hpp>

namespace tolvex::cli {

namespace {

struct DumpResult {
    std::string port;
    std::string text; // the image file's text
};

DumpResult dump(Link& link, const Wait& wait) {
    DumpResult res;
    Device& d = link.open();
    res.port = d.port;
    const std::string coercivity = read_coercivity(d.link);
    res.text = image::to_json(image_from_read(read_card(d.link, true, wait), coercivity));
    return res;
}

Json document(const std::string& file, const DumpResult& res) {
    return {{"ok", true}, {"command", "dump"}, {"file", file}, {"image", Json::parse(res.text)}};
}

// Writes a card image to FILE, or to stdout for "-".
void save_text(const std::string& path, const std::string& text) {
    if (path == "-") {
        std::fputs(text.c_str(), stdout);
        return;
    }
    std::string reason;
    if (!console::write_private_file(path, text, reason))
        throw Error(Kind::file, "cannot write " + path + ": " + reason);
}

class Dump : public Command {
  public:
    void add_options(CLI::App& sub) override {
        sub.add_option("FILE", file_, "the image to write, - for standard output")
            ->type_name("")
            ->required();
    }

    int run(Console& c) override {
        const DumpResult res = dump(c.link(), c.wait());
        c.finish_prompt();
        if (file_ != "-" || !c.settings().json)
            save_text(file_, res.text);
        c.show(file_ != "-" ? "card image written to " + file_ + "\n" : "", document(file_, res));
        return 0;
    }

    Json act(Page& page, const Json&) override {
        return document("-", dump(page.link(), page.wait()));
    }

    std::vector<Completion> completions() const override { return {{"dump", "@file"}}; }

  private:
    std::string file_; // "-" for standard output
};

} // namespace

std::unique_ptr<Command> make_dump() {
    return std::make_unique<Dump>();
}

} // namespace tolvex::cli
