#include "cli/commands.h"

#include "card/format_detect.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tolvex::cli {

const CommandInfo commands[] = {
    {"list", "list serial ports and HID card readers",
     "tolvex list\n"
     "tolvex list --probe\n"
     "tolvex list --probe --port /dev/ttyUSB0\n"
     "tolvex list --watch --json\n",
     uses_device, true},
    {"info", "the device's model, firmware, coercivity and leading zeros",
     "tolvex info\n"
     "tolvex --port COM3 --json info\n",
     uses_device, true},
    {"read", "read a card's three tracks",
     "tolvex read\n"
     "tolvex read --iso --timeout 10\n"
     "tolvex read --raw --json\n",
     uses_swipe, true},
    {"write", "write tracks (text, or raw)",
     "tolvex write --track2 ';4000001234567899=2912101?' --verify\n"
     "tolvex write --raw --track3 hex:d4119f9000\n",
     uses_swipe, true},
    {"erase", "erase tracks",
     "tolvex erase\n"
     "tolvex erase --tracks 1,3 --verify\n",
     uses_swipe, true},
    {"dump", "read a card into a card image (docs/card-image.md)",
     "tolvex dump card.json\n"
     "tolvex dump - | less\n",
     uses_swipe, true},
    {"restore", "write a card image to a card", "tolvex restore card.json --verify\n", uses_swipe,
     true},
    {"clone", "read a master card, then write copies of it", "tolvex clone --count 3 --verify\n",
     uses_swipe, false},
    {"decode", "raw hex (read order) to text, offline",
     "tolvex decode d4119f9000 --format iso3\n"
     "tolvex decode d43f5000 --width 5 --start ';' --end '?'\n"
     "tolvex decode --auto 00000000000037e180441c89b9ca0f6a92620c2108408b0000\n",
     0, false},
    {"encode", "text to raw hex, offline",
     "tolvex encode 123\n"
     "tolvex encode HELLO --format iso1 --json\n",
     0, false},
    {"set", "device settings: hico | loco | bpi 75|210 | bpc T1 T2 T3 | leading-zero T13 T2",
     "tolvex set hico\n"
     "tolvex set bpi 210\n"
     "tolvex set bpc 7 5 5\n",
     uses_device, true},
    {"doctor", "what stands between you and the reader, and how to fix it",
     "tolvex doctor\n"
     "tolvex doctor --port /dev/ttyUSB0 --baud 19200\n"
     "tolvex doctor --json\n",
     uses_device, false},
    {"serve", "a local web page to read, write, verify, erase and back up cards",
     "tolvex serve\n"
     "tolvex --port /dev/ttyUSB0 --timeout 60 serve --no-browser\n",
     uses_swipe, false},
};
const size_t command_count = sizeof commands / sizeof commands[0];

const CommandInfo* find_command(const std::string& name) {
    for (const CommandInfo& c : commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

namespace {

std::string track_name(int track) {
    return "track " + std::to_string(track);
}

// What a track's format holds, in words, for the refusal of a character.
std::string charset_words(const image::Format& f) {
    const int offset = image::char_offset(f.width);
    const int limit = image::char_limit(f);
    std::string s = "its characters are '";
    s += static_cast<char>(offset);
    s += "' to '";
    s += static_cast<char>(offset + limit - 1);
    s += "'";
    s += " but for the sentinels '";
    s += static_cast<char>(offset + f.start_sentinel);
    s += "' and '";
    s += static_cast<char>(offset + f.end_sentinel);
    s += "'";
    return s;
}

Device& opened(Link& link) {
    return link.open();
}

} // namespace

void check_track_text(int track, const image::Format& f, const std::string& text) {
    const std::string data = image::without_sentinels(f, text);
    if (data.size() + 2 > image::max_text_chars)
        throw Error(Kind::usage, track_name(track) + ": " + std::to_string(data.size() + 2) +
                                     " characters with the sentinels; a track holds at most " +
                                     std::to_string(image::max_text_chars));
    const int offset = image::char_offset(f.width);
    const int limit = image::char_limit(f);
    // Positions count in the text as given, its start sentinel included.
    const size_t first = text.size() != data.size() &&
                                 static_cast<unsigned char>(text[0]) == offset + f.start_sentinel
                             ? 1
                             : 0;
    for (size_t i = 0; i < data.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        const int v = c - offset;
        const bool sentinel = v == f.start_sentinel || v == f.end_sentinel;
        if (v >= 0 && v < limit && !sentinel)
            continue;
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", c);
        const std::string shown =
            (c >= 0x20 && c < 0x7F) ? "'" + std::string(1, static_cast<char>(c)) + "' " : "";
        throw Error(Kind::usage, track_name(track) + ": " + shown + "(" + code + ") at position " +
                                     std::to_string(first + i + 1) + " " +
                                     (sentinel ? "is a sentinel inside the data"
                                               : "is not a character of the track's format (" +
                                                     charset_words(f) + ")"));
    }
}

namespace {

// A sentinel as its character (";") or its value ("11").
int sentinel_value(const char* what, const std::string& given, const image::Format& f) {
    const int limit = image::char_limit(f);
    char* end = nullptr;
    const long v = std::strtol(given.c_str(), &end, 10);
    if (!given.empty() && *end == '\0' && given.size() < 6) {
        if (v >= 0 && v < limit)
            return static_cast<int>(v);
    } else if (given.size() == 1) {
        const int c = static_cast<unsigned char>(given[0]) - image::char_offset(f.width);
        if (c >= 0 && c < limit)
            return c;
    }
    const char lo = static_cast<char>(image::char_offset(f.width));
    const char hi = static_cast<char>(image::char_offset(f.width) + limit - 1);
    throw Error(Kind::usage, std::string(what) + " \"" + given +
                                 "\": a character of the format ('" + lo + "' to '" + hi +
                                 "') or its value (0 to " + std::to_string(limit - 1) + ")");
}

} // namespace

image::Format chosen_format(const FormatChoice& c) {
    image::Format f;
    if (c.width == 0) {
        if (!image::iso_by_name(c.name, f))
            throw Error(Kind::usage, "--format is iso1, iso2 or iso3, not \"" + c.name + "\"");
        return f;
    }
    if (c.width < 4 || c.width > 7)
        throw Error(Kind::usage, "--width is 4 to 7, not " + std::to_string(c.width));
    f.width = c.width;
    f.parity = c.parity == "none" ? 0 : c.parity == "odd" ? 1 : c.parity == "even" ? 2 : -1;
    if (f.parity < 0)
        throw Error(Kind::usage, "--parity is odd, even or none, not \"" + c.parity + "\"");
    f.start_sentinel = sentinel_value("--start", c.start, f);
    f.end_sentinel = sentinel_value("--end", c.end, f);
    return f;
}

// ----------------------------------------------------------------- list ---

ListResult run(const ListRequest& r, const Settings& s) {
    ListResult res;
    if (r.port.empty() || r.port == "auto") {
        res.devices = list_devices(r.probe, s.baud);
        return res;
    }
    // One named port: the listed entry when it is one, else the name alone
    // (a pseudo-terminal, a port the system does not list).
    Candidate c;
    bool listed = false;
    for (const Candidate& d : list_devices(false, s.baud))
        if (r.port == d.info.name) {
            c = d;
            listed = true;
        }
    if (!listed) {
        c = Candidate{};
        c.info.kind = r.port.compare(0, 3, "HID") == 0 ? TOLVEX_DEVICE_HID : TOLVEX_DEVICE_SERIAL;
        std::snprintf(c.info.name, sizeof c.info.name, "%s", r.port.c_str());
        std::snprintf(c.info.path, sizeof c.info.path, "%s", r.port.c_str());
        c.info.vendor_id = -1;
        c.info.product_id = -1;
    }
    probe_device(c, s.baud);
    res.devices.push_back(c);
    return res;
}

Json document(const ListRequest& r, const ListResult& res) {
    Json j = list_json(res.devices);
    int answering = 0;
    for (const Candidate& d : res.devices)
        answering += d.answers ? 1 : 0;
    if (r.probe && answering == 0) {
        const Json err = error_json("list", Error(Kind::no_device, "no device answers"));
        j["ok"] = false;
        j["exit_code"] = err["exit_code"];
        j["error"] = err["error"];
    }
    return j;
}

// ------------------------------------------------------- info, read ---

InfoResult run(const InfoRequest&, Link& link) {
    InfoResult res;
    Device& d = opened(link);
    res.port = d.port;
    res.info = read_info(d.link);
    return res;
}

Json document(const InfoRequest&, const InfoResult& res) {
    return info_json(res.port, res.info);
}

ReadResult run(const ReadRequest& r, Link& link, const Wait& wait) {
    ReadResult res;
    Device& d = opened(link);
    res.port = d.port;
    res.read = read_card(d.link, r.raw, wait);
    return res;
}

Json document(const ReadRequest& r, const ReadResult& res) {
    return read_json("read", res.port, res.read, r.iso, r.show_pan);
}

namespace {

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

} // namespace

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

// ---------------------------------------------------------------- write ---

WriteResult run(const WriteRequest& r, Link& link, const Wait& wait) {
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
    WriteResult res;
    Device& d = opened(link);
    res.port = d.port;
    if (r.high)
        set_coercivity(d.link, *r.high);
    if (r.raw)
        write_raw(d.link, raw, r.verify, wait);
    else
        write_text(d.link, r.tracks, r.verify, wait);
    return res;
}

Json document(const WriteRequest& r, const WriteResult& res) {
    return {{"ok", true}, {"command", "write"}, {"port", res.port}, {"verified", r.verify}};
}

// ---------------------------------------------------------------- erase ---

int parse_track_list(const std::string& list) {
    int mask = 0;
    std::stringstream s(list);
    std::string item;
    while (std::getline(s, item, ',')) {
        if (item != "1" && item != "2" && item != "3")
            throw Error(Kind::usage,
                        "--tracks takes 1, 2 and 3, comma-separated, not \"" + list + "\"");
        mask |= 1 << (item[0] - '1');
    }
    if (mask == 0)
        throw Error(Kind::usage, "--tracks names no track");
    return mask;
}

std::string track_list(int mask) {
    std::string list;
    for (int i = 0; i < 3; ++i)
        if (mask & (1 << i))
            list += (list.empty() ? "" : ",") + std::to_string(i + 1);
    return list;
}

EraseResult run(const EraseRequest& r, Link& link, const Wait& wait) {
    if (r.mask < 1 || r.mask > 7)
        throw Error(Kind::usage, "erase: choose tracks 1, 2 and/or 3");
    EraseResult res;
    Device& d = opened(link);
    res.port = d.port;
    erase_tracks(d.link, r.mask, r.verify, wait);
    return res;
}

Json document(const EraseRequest& r, const EraseResult& res) {
    return {{"ok", true},
            {"command", "erase"},
            {"port", res.port},
            {"tracks", track_list(r.mask)},
            {"verified", r.verify}};
}

// ------------------------------------------------ dump, restore, clone ---

DumpResult run(const DumpRequest&, Link& link, const Wait& wait) {
    DumpResult res;
    Device& d = opened(link);
    res.port = d.port;
    const std::string coercivity = read_coercivity(d.link);
    res.image = image_from_read(read_card(d.link, true, wait), coercivity);
    res.text = image::to_json(res.image);
    return res;
}

Json document(const DumpRequest& r, const DumpResult& res) {
    return {{"ok", true}, {"command", "dump"}, {"file", r.file}, {"image", Json::parse(res.text)}};
}

RestoreResult run(const RestoreRequest& r, Link& link, const Wait& wait) {
    for (int i = 0; i < 3; ++i) {
        const image::Track& t = r.image.tracks[i];
        if (t.has_text && !t.has_raw)
            check_track_text(i + 1, r.image.format_of(i), t.text);
    }
    RestoreResult res;
    Device& d = opened(link);
    res.port = d.port;
    restore_image(d.link, r.image, r.verify, wait);
    return res;
}

Json document(const RestoreRequest& r, const RestoreResult& res) {
    return {{"ok", true},
            {"command", "restore"},
            {"file", r.file},
            {"port", res.port},
            {"verified", r.verify}};
}

CloneResult run(const CloneRequest& r, Link& link, Link* to, const Wait& wait,
                const std::function<void(int)>& copied) {
    if (r.count < 1 || r.count > 1000)
        throw Error(Kind::usage, "--count is 1 to 1000, not " + std::to_string(r.count));
    CloneResult res;
    Device& master_reader = opened(link);
    res.port = master_reader.port;
    if (r.to == res.port)
        throw Error(Kind::usage, "--to names the reader of the master card; leave it out to "
                                 "write the copies on the same reader");
    // Both readers are open before the master is read, so that a writer that
    // cannot be opened fails before anyone swipes.
    Device& writer = to != nullptr ? opened(*to) : master_reader;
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

// ------------------------------------------------------ offline codec ---

DecodeResult run(const DecodeRequest& r) {
    const image::Format f = chosen_format(r.format);
    std::vector<uint8_t> raw;
    if (!image::parse_hex(r.hex, raw))
        throw Error(Kind::usage, "decode takes hexadecimal byte pairs, not \"" + r.hex + "\"");
    DecodeResult res;
    if (r.auto_detect) {
        if (raw.size() > image::max_raw_bytes)
            throw Error(Kind::usage,
                        "more than " + std::to_string(image::max_raw_bytes) + " bytes");
        res.readings = card::readings(raw);
        if (res.readings.empty())
            throw Error(Kind::device, "no data: every bit is zero");
        const DetectedTrack& best = res.readings.front();
        if (!best.found)
            throw Error(Kind::device, "no format found in these bits (the best reading, " +
                                          best.description + ", has " + std::to_string(best.score) +
                                          " bits of evidence; " +
                                          std::to_string(card::detect_threshold) + " are needed)");
        res.decoded.text = best.text;
        res.decoded.result = static_cast<int>(best.text.size());
        return res;
    }
    res.decoded = decode(raw, f);
    if (res.decoded.result <= 0)
        throw Error(Kind::device, res.decoded.result == 0
                                      ? "no data"
                                      : "the bits do not decode in that format (Read error)");
    return res;
}

Json document(const DecodeRequest& r, const DecodeResult& res) {
    Json j = {{"ok", true},
              {"command", "decode"},
              {"text", json_text(res.decoded.text)},
              {"result", res.decoded.result}};
    if (r.auto_detect) {
        j["readings"] = Json::array();
        for (const DetectedTrack& d : res.readings)
            j["readings"].push_back(detected_json(d, d.text));
    }
    return j;
}

EncodeResult run(const EncodeRequest& r) {
    const image::Format f = chosen_format(r.format);
    EncodeResult res;
    res.raw = encode_text(r.text, f);
    res.device_order = reverse_bits(res.raw);
    return res;
}

Json document(const EncodeRequest&, const EncodeResult& res) {
    return {{"ok", true},
            {"command", "encode"},
            {"raw", image::to_hex(res.raw)},
            {"write_raw", image::to_hex(res.device_order)},
            {"bytes", res.raw.size()}};
}

// ------------------------------------------------------------------ set ---

namespace {

// How many values each setting takes; -1 for a setting that is not one.
int values_of(const std::string& setting) {
    if (setting == "hico" || setting == "loco")
        return 0;
    if (setting == "bpi")
        return 1;
    if (setting == "bpc")
        return 3;
    if (setting == "leading-zero")
        return 2;
    return -1;
}

} // namespace

void check_set(const SetRequest& r) {
    const int wanted = values_of(r.setting);
    if (wanted < 0)
        throw Error(Kind::usage,
                    "set takes hico, loco, bpi, bpc or leading-zero, not \"" + r.setting + "\"");
    const int given = static_cast<int>(r.values.size());
    if (given < wanted)
        throw Error(Kind::usage, "set " + r.setting + ": a value is missing (it takes " +
                                     std::to_string(wanted) + ")");
    if (given > wanted)
        throw Error(Kind::usage, "set " + r.setting + ": too many values (it takes " +
                                     std::to_string(wanted) + ")");
    // The values are checked before the device is opened, as the
    // operations check them before sending.
    for (int v : r.values) {
        if (r.setting == "bpi" && v != 75 && v != 210)
            throw Error(Kind::usage,
                        "bpi is 75 or 210 (bits per inch of track 2), not " + std::to_string(v));
        if (r.setting == "bpc" && (v < 5 || v > 8))
            throw Error(Kind::usage,
                        "bits per character are 5 to 8 for each track, not " + std::to_string(v));
        if (r.setting == "leading-zero" && (v < 0 || v > 255))
            throw Error(Kind::usage,
                        "leading zeros are 0 to 255 for each value, not " + std::to_string(v));
    }
}

SetRequest parse_set(const std::vector<std::string>& words) {
    SetRequest r;
    if (words.empty())
        throw Error(Kind::usage, "set: name a setting");
    r.setting = words[0];
    const int wanted = values_of(r.setting);
    for (size_t i = 1; i < words.size() && wanted >= 0; ++i) {
        const std::string& w = words[i];
        char* end = nullptr;
        const long v = std::strtol(w.c_str(), &end, 10);
        if (w.empty() || *end != '\0' || w.size() > 9)
            throw Error(Kind::usage, "set " + r.setting + ": \"" + w + "\" is not a number");
        r.values.push_back(static_cast<int>(v));
    }
    check_set(r);
    return r;
}

SetResult run(const SetRequest& r, Link& link) {
    check_set(r);
    SetResult res;
    Device& d = opened(link);
    res.port = d.port;
    const std::vector<int>& v = r.values;
    if (r.setting == "hico" || r.setting == "loco")
        set_coercivity(d.link, r.setting == "hico");
    else if (r.setting == "bpi")
        set_bpi(d.link, v[0]);
    else if (r.setting == "bpc")
        set_bpc(d.link, v[0], v[1], v[2]);
    else
        set_leading_zero(d.link, v[0], v[1]);
    return res;
}

Json document(const SetRequest& r, const SetResult& res) {
    Json j{{"ok", true}, {"command", "set"}, {"port", res.port}, {"setting", r.setting}};
    j["values"] = r.values;
    return j;
}

std::string set_text(const SetRequest& r) {
    std::string s = "set " + r.setting;
    for (int v : r.values)
        s += " " + std::to_string(v);
    return s;
}

} // namespace tolvex::cli
