// `tolvex restore FILE`: a card image written to a card, --verify reading
// it back. On the page: the image file's text as sent, so that a refusal
// names its line.
#include "cli/command.h"

#include <CLI/CLI.hpp>

namespace tolvex::cli {

namespace {

struct RestoreRequest {
    std::string file; // the name shown
    image::CardImage image;
    bool verify = false;
};

std::string restore(const RestoreRequest& r, Link& link, const Wait& wait) {
    for (int i = 0; i < 3; ++i) {
        const image::Track& t = r.image.tracks[i];
        if (t.has_text && !t.has_raw)
            check_track_text(i + 1, r.image.format_of(i), t.text);
    }
    Device& d = link.open();
    restore_image(d.link, r.image, r.verify, wait);
    return d.port;
}

Json document(const RestoreRequest& r, const std::string& port) {
    return {{"ok", true},
            {"command", "restore"},
            {"file", r.file},
            {"port", port},
            {"verified", r.verify}};
}

class Restore : public Command {
  public:
    void add_options(CLI::App& sub) override {
        add_show_private(sub, *this);
        sub.add_option("FILE", request_.file, "the image")->type_name("")->required();
        sub.add_flag("--verify", request_.verify, "read the card back and compare");
    }

    int run(Console& c) override {
        request_.image = load_image(request_.file);
        const std::string port = restore(request_, c.link(), c.wait());
        c.show(std::string(request_.verify ? "restored and verified from " : "restored from ") +
                   request_.file + "\n",
               document(request_, port));
        return 0;
    }

    // {"file": NAME, "text": the card image file's text, "verify": bool}.
    Json act(Page& page, const Json& req) override {
        RestoreRequest r;
        r.file = req.value("file", std::string("card image"));
        const Json text = req.value("text", Json());
        if (!text.is_string())
            throw Error(Kind::usage, "no card image was sent");
        std::string error;
        if (!image::parse(text.get<std::string>(), r.image, error, r.file))
            throw Error(Kind::usage, error);
        r.verify = request_flag(req, "verify");
        return document(r, restore(r, page.link(), page.wait()));
    }

    std::vector<Completion> completions() const override { return {{"restore", "@file"}}; }

  private:
    RestoreRequest request_;
};

} // namespace

std::unique_ptr<Command> make_restore() {
    return std::make_unique<Restore>();
}

} // namespace tolvex::cli
