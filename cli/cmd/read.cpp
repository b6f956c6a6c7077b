// `tolvex read`: a card's three tracks, their text and with --iso their
// fields, masked unless asked for; --raw reads the bits. On the page: the
// whole read, with the masked views the page shows until the user reveals
// the numbers.
#include "cli/command.h"

#include "card/track_view.h"

#include <CLI/CLI.hpp>

namespace tolvex::cli {

namespace {

struct ReadRequest {
    bool raw = false;
    bool iso = false;
    bool show_pan = false;
};
struct ReadResult {
    std::string port;
    CardRead read;
};

ReadResult read(const ReadRequest& r, Link& link, const Wait& wait) {
    ReadResult res;
    Device& d = link.open();
    res.port = d.port;
    res.read = read_card(d.link, r.raw, wait);
    return res;
}

Json document(const ReadRequest& r, const ReadResult& res) {
    return read_json("read", res.port, res.read, r.iso, r.show_pan);
}

// "40 00 **", the pairs of a hex text apart.
std::string spaced(const std::string& hex) {
    std::string s;
    for (size_t i = 0; i < hex.size(); i += 2)
        s += (i > 0 ? " " : "") + hex.substr(i, 2);
    return s;
}

std::string track_line(const TrackRead& t, bool mask) {
    const card::TrackView& v = t.view;
    if (!v.text.empty())
        return mask ? v.text_masked_card : v.text;
    if (v.detected)
        return v.detected->found ? "(does not decode)" : "(does not decode; no format found)";
    return t.blank ? "(blank)" : "(does not decode)";
}

std::string iso_line(const TrackRead& t, bool show_pan) {
    const card::TrackView& v = t.view;
    if (const std::optional<card::AamvaFields>& a = show_pan ? v.aamva : v.aamva_masked) {
        std::string s = "         licence:";
        for (const card::AamvaField& f : a->fields) {
            std::string name = f.name;
            for (char& c : name)
                if (c == '_')
                    c = ' ';
            s += (&f == &a->fields[0] ? " " : ", ") + name + " " + f.value;
        }
        return s + "\n";
    }
    const std::optional<IsoFields>& f = show_pan ? v.iso : v.iso_masked;
    if (!f)
        return "";
    std::string s = "         account " + f->pan + (f->luhn_ok ? " (Luhn ok)" : " (Luhn fails)");
    if (f->format_code)
        s += ", format code " + *f->format_code;
    if (f->name)
        s += ", name " + *f->name;
    if (f->layout != "track3") {
        s += ", expiry " + (f->expiry ? f->expiry->substr(0, 2) + "/" + f->expiry->substr(2)
                                      : std::string("none"));
        s += ", service code " + f->service_code.value_or("none");
    }
    if (!f->discretionary.empty())
        s += ", discretionary " + f->discretionary;
    if (f->lrc_ok)
        s += *f->lrc_ok ? ", LRC ok" : ", LRC fails";
    return s + "\n";
}

// The lines `tolvex read` prints: each track's text (masked with iso and
// without show_pan, as its fields are), the format found from raw bits, the
// raw bytes, the fields.
std::string read_text(const ReadRequest& r, const ReadResult& res) {
    const bool mask = r.iso && !r.show_pan;
    std::string s;
    for (const TrackRead& t : res.read.tracks) {
        s += "Track " + std::to_string(t.track) + ": " + track_line(t, mask) + "\n";
        if (t.view.detected && t.view.detected->found)
            s += "         format: " + t.view.detected->description + " (found from the bits)\n";
        if (t.has_raw)
            s += "         raw (" + std::to_string(t.raw.size()) +
                 " bytes): " + (mask ? spaced(t.view.raw_masked) : image::to_hex(t.raw, " ")) +
                 "\n";
        if (r.iso)
            s += iso_line(t, r.show_pan);
    }
    return s;
}

// The page shows a read's account numbers masked until the user reveals
// them, and so gets each view masked by the card library's rule beside the
// whole one (the read's view, card/track_view.h): each track's text with
// every account number of the read masked (text_masked), its fields
// (iso_masked, aamva_masked) and, for a raw read, the raw bits that hold
// masked characters (raw_hidden, read order).
Json page_document(const ReadRequest& r, const ReadResult& res) {
    Json doc = document(r, res);
    for (size_t i = 0; i < doc["tracks"].size(); ++i) {
        Json& t = doc["tracks"][i];
        const card::TrackView& v = res.read.tracks[i].view;
        if (res.read.tracks[i].has_raw) {
            Json hidden = Json::array();
            for (size_t bit = 0; bit < v.raw_hidden.size(); ++bit)
                if (v.raw_hidden[bit])
                    hidden.push_back(bit);
            t["raw_hidden"] = hidden;
        }
        if (v.aamva)
            t["aamva_masked"] = cli::aamva_json(v.aamva_masked);
        if (v.iso) {
            t["iso_masked"] = cli::iso_json(v.iso_masked);
            t["iso"]["pan_masked"] = v.iso_masked->pan;
        }
        t["text_masked"] = cli::json_text(v.text_masked_card);
    }
    return doc;
}

class Read : public Command {
  public:
    void add_options(CLI::App& sub) override {
        sub.add_flag("--raw", request_.raw,
                     "read the raw bits and decode them in each track's ISO format");
        sub.add_flag("--iso", request_.iso, "show the fields of financial and access-card layouts");
        sub.add_flag("--show-private,--show-pan", request_.show_pan,
                     "show account and licence numbers and dates of birth in the clear");
    }

    int run(Console& c) override {
        const ReadResult res = read(request_, c.link(), c.wait());
        c.show(read_text(request_, res), document(request_, res));
        return 0;
    }

    Json act(Page& page, const Json& req) override {
        ReadRequest r;
        r.raw = request_flag(req, "raw");
        // The account numbers whole (as `read --iso --show-pan`), and the
        // masked views the page shows until the user reveals them.
        r.iso = true;
        r.show_pan = true;
        return page_document(r, read(r, page.link(), page.wait()));
    }

  private:
    ReadRequest request_;
};

} // namespace

std::unique_ptr<Command> make_read() {
    return std::make_unique<Read>();
}

} // namespace tolvex::cli
