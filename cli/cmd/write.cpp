// `tolvex write`: track texts, or with --raw raw bits, each checked against
// its track before anything is sent; --verify reads the card back. On the
// page: up to three texts and verify.
#include "cli/command.h"

#include <CLI/CLI.hpp>

namespace tolvex::cli {

namespace {

struct WriteRequest {
    std::string tracks[3]; // "" leaves the track; with raw, "hex:BYTES" is raw bits
    bool raw = false;
    bool verify = false;
    std::optional<bool> high; // switch coercivity first
};

std::string write(const WriteRequest& r, Link& link, const Wait& wait) {
    bool any = false;
    for (const std::string& t : r.tracks)
        any = any || !t.empty();
    if (!any)
        throw Error(Kind::usage,
                    "write: give at least one track's text (--track1, --track2 or --track3)");
    // Everything is checked before the device is opened.
    std::vector<uint8_t> raw[3];
    for (int i = 0; i < 3; ++i) {
        const std::string& t = r.tracks[i];
        if (t.empty())
            continue;
        if (r.raw && t.compare(0, 4, "hex:") == 0) {
            if (!image::parse_hex(t.substr(4), raw[i]))
                throw Error(Kind::usage, "--track" + std::to_string(i + 1) +
                                             ": hex: takes hexadecimal byte pairs");
            continue;
        }
        check_track_text(i + 1, image::iso_format(i + 1), t);
        if (r.raw)
            raw[i] = encode_text(t, image::iso_format(i + 1));
    }
    Device& d = link.open();
    if (r.high)
        set_coercivity(d.link, *r.high);
    if (r.raw)
        write_raw(d.link, raw, r.verify, wait);
    else
        write_text(d.link, r.tracks, r.verify, wait);
    return d.port;
}

Json document(const WriteRequest& r, const std::string& port) {
    return {{"ok", true}, {"command", "write"}, {"port", port}, {"verified", r.verify}};
}

std::string track_text(const Json& t, int track) {
    if (t.is_null())
        return {};
    if (!t.is_string())
        throw Error(Kind::usage, "track " + std::to_string(track) + ": a text");
    return t.get<std::string>();
}

class Write : public Command {
  public:
    void add_options(CLI::App& sub) override {
        for (int i = 0; i < 3; ++i)
            sub.add_option("--track" + std::to_string(i + 1), request_.tracks[i],
                           "track " + std::to_string(i + 1) +
                               " text; with --raw also hex:BYTES (raw bits, read order)")
                ->type_name("TEXT");
        sub.add_flag("--raw", request_.raw, "write raw bits: texts encoded in their ISO formats");
        sub.add_flag("--verify", request_.verify, "read the card back and compare");
        CLI::Option* hi = sub.add_flag("--hico", hico_, "switch to high coercivity first");
        sub.add_flag("--loco", loco_, "switch to low coercivity first")->excludes(hi);
        add_show_private(sub, *this);
    }

    int run(Console& c) override {
        if (hico_ || loco_)
            request_.high = hico_;
        const std::string port = write(request_, c.link(), c.wait());
        c.show(request_.verify ? "written and verified\n" : "written\n", document(request_, port));
        return 0;
    }

    Json act(Page& page, const Json& req) override {
        const Json t = req.value("tracks", Json::array());
        if (!t.is_array() || t.size() > 3)
            throw Error(Kind::usage, "tracks: up to three track texts");
        WriteRequest r;
        for (size_t i = 0; i < t.size(); ++i) {
            const int n = static_cast<int>(i + 1);
            if (!image::utf8_to_bytes(track_text(t[i], n), r.tracks[i]))
                throw Error(Kind::usage, "track " + std::to_string(n) + ": not a track text");
        }
        r.verify = request_flag(req, "verify");
        return document(r, write(r, page.link(), page.wait()));
    }

  private:
    WriteRequest request_;
    bool hico_ = false, loco_ = false;
};

} // namespace

std::unique_ptr<Command> make_write() {
    return std::make_unique<Write>();
}

} // namespace tolvex::cli
