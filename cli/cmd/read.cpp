// `tolvex read`: a card's three tracks, their text and with --iso their
// fields, masked unless asked for; --raw reads the bits. On the page: the
// whole read, with the masked views the page shows until the user reveals
// the numbers.
#include "cli/command.h"

#include "card/aamva.h"
#include "card/format_detect.h"
#include "card/iso.h"
#include "card/raw_mask.h"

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

std::string track_line(const TrackRead& t, bool mask) {
    const std::string& text = t.shown_text();
    if (!text.empty())
        return mask ? masked_text(t.track, text) : text;
    if (t.detected)
        return t.detected->found ? "(does not decode)" : "(does not decode; no format found)";
    return t.blank ? "(blank)" : "(does not decode)";
}

std::string iso_line(const TrackRead& t, bool show_pan) {
    const std::string& text = t.shown_text();
    if (const std::optional<card::AamvaFields> a = card::parse_aamva(t.track, text, show_pan)) {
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
    std::optional<IsoFields> f = parse_iso(t.track, text, show_pan);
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
    if (t.has_raw && t.text.empty() && t.detected)
        s += (t.detected->passed & card::check_lrc) ? ", LRC ok" : ", LRC fails";
    else if (t.has_raw)
        s += t.decode_result > 0 ? ", LRC ok" : ", LRC fails";
    return s + "\n";
}

std::string read_text(const ReadRequest& r, const ReadResult& res) {
    std::string s;
    for (const TrackRead& t : res.read.tracks) {
        s += "Track " + std::to_string(t.track) + ": " + track_line(t, r.iso && !r.show_pan) + "\n";
        if (t.detected && t.detected->found)
            s += "         format: " + t.detected->description + " (found from the bits)\n";
        if (t.has_raw)
            s += "         raw (" + std::to_string(t.raw.size()) + " bytes): " +
                 (r.iso && !r.show_pan
                      ? card::masked_hex(t.raw, card::hidden_raw_bits(t.track, t.raw), " ")
                      : image::to_hex(t.raw, " ")) +
                 "\n";
        if (r.iso)
            s += iso_line(t, r.show_pan);
    }
    return s;
}

// The page shows a read's account numbers masked until the user reveals
// them, and so gets each view masked by the card library's rule beside the
// whole one: each track's text with every account number of the read masked
// (text_masked), its fields (iso_masked, aamva_masked) and, for a raw read,
// the raw bits that hold masked characters (raw_hidden, read order).
void add_masked_views(Json& doc) {
    if (!doc.contains("tracks") || !doc["tracks"].is_array())
        return;
    std::vector<std::string> pans;
    for (const Json& t : doc["tracks"])
        if (t.contains("iso") && t["iso"].is_object())
            pans.push_back(t["iso"]["pan"].get<std::string>());
    for (Json& t : doc["tracks"]) {
        const int track = t.value("track", 0);
        if (t.contains("raw") && t["raw"].is_string()) {
            std::vector<uint8_t> raw;
            if (image::parse_hex(t["raw"].get<std::string>(), raw)) {
                Json hidden = Json::array();
                const std::vector<bool> bits = card::hidden_raw_bits(track, raw);
                for (size_t i = 0; i < bits.size(); ++i)
                    if (bits[i])
                        hidden.push_back(i);
                t["raw_hidden"] = hidden;
            }
        }
        std::string bytes;
        if (!t.contains("text") || !t["text"].is_string() ||
            !image::utf8_to_bytes(t["text"].get<std::string>(), bytes))
            continue;
        std::string text = image::bytes_to_utf8(card::masked_text(track, bytes));
        if (t.contains("aamva") && t["aamva"].is_object())
            t["aamva_masked"] = cli::aamva_json(card::parse_aamva(track, bytes, false));
        if (t.contains("iso") && t["iso"].is_object()) {
            Json iso = cli::iso_json(card::parse_iso(track, bytes, false));
            iso["lrc_ok"] = t["iso"]["lrc_ok"];
            t["iso_masked"] = iso;
            t["iso"]["pan_masked"] = iso["pan"];
        }
        // An account number of one track found in another's text.
        for (const std::string& pan : pans) {
            const std::string masked = card::mask_pan(pan);
            for (size_t at = text.find(pan); at != std::string::npos;
                 at = text.find(pan, at + masked.size()))
                text.replace(at, pan.size(), masked);
        }
        t["text_masked"] = text;
    }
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
        Json doc = document(r, read(r, page.link(), page.wait()));
        add_masked_views(doc);
        return doc;
    }

  private:
    ReadRequest request_;
};

} // namespace

std::unique_ptr<Command> make_read() {
    return std::make_unique<Read>();
}

} // namespace tolvex::cli
