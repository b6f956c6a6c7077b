// tolvex: the card reader/writer from the command line. A host of the
// library like any other: every device operation goes through the exports
// (cli/ops.h); this file parses the command line and prints.
#include "card/iso.h"
#include "cli/console.h"
#include "cli/json_out.h"
#include "cli/ops.h"
#include "cli/serve.h"
#include "cli/words.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>

namespace {

using namespace tolvex;
using namespace tolvex::cli;

const char exit_codes_help[] =
    "Exit codes: 0 done; 1 device or protocol failure; 2 usage; 3 no card swiped within\n"
    "the timeout; 4 verify mismatch; 5 no device found; 130 interrupted (Ctrl-C; the\n"
    "device is reset first).\n";

struct Common {
    std::string port = "auto";
    unsigned baud = 9600;
    double timeout = 30;
    bool json = false;
    bool quiet = false;
    std::string trace;
    bool trace_data = false;
};

std::atomic<bool> interrupted{false};

// Output of one command: human text on stdout, or one JSON document.
struct Out {
    const Common& c;
    void text(const std::string& s) const {
        if (!c.json)
            std::fputs(s.c_str(), stdout);
    }
    void doc(const Json& j) const {
        if (c.json)
            std::fputs(dump(j).c_str(), stdout);
    }
};

// The swipe prompt with its elapsed seconds, on stderr when it is a
// terminal; the line is cleared again when the wait ends.
class Prompt {
  public:
    explicit Prompt(const Common& c) : shown_(!c.quiet && console::stderr_is_terminal()) {}
    ~Prompt() { finish(); }

    Wait wait(double timeout) {
        Wait w;
        w.timeout_s = timeout;
        w.interrupted = [] { return interrupted.load(); };
        if (shown_) {
            w.prompt = [this](const std::string& what) {
                finish();
                what_ = what;
            };
            w.progress = [this](double s) {
                std::fprintf(stderr, "\rSwipe %s\xE2\x80\xA6 (Ctrl-C cancels) %d s ", what_.c_str(),
                             static_cast<int>(s));
                std::fflush(stderr);
                active_ = true;
            };
        }
        return w;
    }
    void finish() {
        if (active_)
            std::fputs("\r\033[K", stderr);
        active_ = false;
    }

  private:
    bool shown_;
    bool active_ = false;
    std::string what_;
};

// The device link for the length of one command.
struct Session {
    Opened opened;
    Session(const Common& c) : opened(open_device(c.port, c.baud)) {}
    ~Session() { close_device(); }
};

std::string track_line(const TrackRead& t, bool mask) {
    if (!t.text.empty())
        return mask ? masked_text(t.track, t.text) : t.text;
    return t.blank ? "(blank)" : "(does not decode)";
}

void print_iso(const TrackRead& t, bool show_pan) {
    std::optional<IsoFields> f = parse_iso(t.track, t.text, show_pan);
    if (!f)
        return;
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
    if (t.has_raw)
        s += t.decode_result > 0 ? ", LRC ok" : ", LRC fails";
    std::printf("%s\n", s.c_str());
}

void print_read(const CardRead& r, bool iso, bool show_pan) {
    for (const TrackRead& t : r.tracks) {
        std::printf("Track %d: %s\n", t.track, track_line(t, iso && !show_pan).c_str());
        if (t.has_raw)
            std::printf("         raw (%zu bytes): %s\n", t.raw.size(),
                        image::to_hex(t.raw, " ").c_str());
        if (iso)
            print_iso(t, show_pan);
    }
}

int parse_mask(const std::string& list) {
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

// Writes a card image to FILE, or to stdout for "-".
void save_text(const std::string& path, const std::string& text) {
    if (path == "-") {
        std::fputs(text.c_str(), stdout);
        return;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw Error(Kind::usage, "cannot write " + path);
}

std::string version_text() {
    const unsigned v = tolvex_version();
    return "tolvex " TOLVEX_TOOLS_VERSION " (library " + library_version_text() + ", " +
           std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xFF) + "." +
           std::to_string(v & 0xFF) + ")";
}

image::Format chosen_format(const std::string& name, int width, const std::string& parity,
                            int start, int end) {
    image::Format f;
    if (width == 0) {
        if (!image::iso_by_name(name, f))
            throw Error(Kind::usage, "--format is iso1, iso2 or iso3, not \"" + name + "\"");
        return f;
    }
    if (width < 4 || width > 7)
        throw Error(Kind::usage, "--width is 4 to 7");
    f.width = width;
    f.parity = parity == "none" ? 0 : parity == "odd" ? 1 : parity == "even" ? 2 : -1;
    if (f.parity < 0)
        throw Error(Kind::usage, "--parity is odd, even or none");
    if (start < 0 || end < 0 || start >= image::char_limit(f) || end >= image::char_limit(f))
        throw Error(Kind::usage, "--start and --end are sentinel values of the width");
    f.start_sentinel = start;
    f.end_sentinel = end;
    return f;
}

} // namespace

int main(int argc, char** argv) {
    Common c;
    CLI::App app("tolvex: read, write, verify, erase, back up and clone magnetic-stripe cards "
                 "with the card reader/writer.",
                 "tolvex");
    app.require_subcommand(1);
    app.footer(exit_codes_help);
    app.add_option("--port", c.port,
                   "auto (the one device that answers), COM3, /dev/ttyUSB0, ttyUSB0, HID (the "
                   "last reader), HID:<path> (one listed reader)")
        ->type_name("NAME")
        ->capture_default_str();
    app.add_option("--baud", c.baud, "serial baud rate")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--timeout", c.timeout, "seconds to wait for a swipe (0: no limit)")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--json", c.json, "one JSON document on standard output");
    app.add_flag("--quiet", c.quiet, "no prompts or progress");
    app.add_option("--trace", c.trace, "write a trace of every frame and reply to FILE")
        ->type_name("FILE");
    app.add_flag("--trace-data", c.trace_data, "put card data into the trace in full");
    app.set_version_flag("--version", version_text());

    std::string command;
    std::function<void(const Out&)> run;
    auto sub = [&](const char* name, const char* help) {
        CLI::App* s = app.add_subcommand(name, help);
        s->fallthrough();
        s->footer(exit_codes_help);
        s->callback([&command, name] { command = name; });
        return s;
    };

    // list
    bool probe = false;
    sub("list", "list serial ports and HID card readers")
        ->add_flag("--probe", probe, "open each and run the communication test");
    // info
    sub("info", "the device's model, firmware, coercivity and leading zeros");
    // read
    bool read_raw = false, read_iso = false, show_pan = false;
    CLI::App* read = sub("read", "read a card's three tracks");
    read->add_flag("--raw", read_raw,
                   "read the raw bits and decode them in each track's ISO format");
    read->add_flag("--iso", read_iso, "show the fields of financial and access-card layouts");
    read->add_flag("--show-pan", show_pan, "show the account number in the clear");
    // write
    std::string tracks[3];
    bool write_raw_bits = false, verify = false, hico = false, loco = false;
    CLI::App* write = sub("write", "write tracks (text, or raw)");
    for (int i = 0; i < 3; ++i)
        write
            ->add_option("--track" + std::to_string(i + 1), tracks[i],
                         "track " + std::to_string(i + 1) +
                             " text; with --raw also hex:BYTES (raw bits, read order)")
            ->type_name("T");
    write->add_flag("--raw", write_raw_bits, "write raw bits: texts encoded in their ISO formats");
    write->add_flag("--verify", verify, "read the card back and compare");
    auto* hi = write->add_flag("--hico", hico, "switch to high coercivity first");
    write->add_flag("--loco", loco, "switch to low coercivity first")->excludes(hi);
    // erase
    std::string erase_list = "1,2,3";
    CLI::App* erase = sub("erase", "erase tracks");
    erase->add_option("--tracks", erase_list, "comma-separated")->capture_default_str();
    erase->add_flag("--verify", verify, "read back blank tracks");
    // dump, restore, clone
    std::string file;
    sub("dump", "read a card into a card image (docs/card-image.md)")
        ->add_option("FILE", file, "the image to write, - for standard output")
        ->required();
    CLI::App* restore = sub("restore", "write a card image to a card");
    restore->add_option("FILE", file, "the image")->required();
    restore->add_flag("--verify", verify, "read the card back and compare");
    int count = 1;
    CLI::App* clone = sub("clone", "read a master card, then write copies of it");
    clone->add_option("--count", count, "copies to write")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    clone->add_flag("--verify", verify, "read each copy back and compare");
    // decode, encode
    std::string codec_input, format_name = "iso2", parity = "odd";
    int width = 0, start = 11, end = 15;
    for (const char* name : {"decode", "encode"}) {
        const bool dec = name[0] == 'd';
        CLI::App* s =
            sub(name, dec ? "raw hex (read order) to text, offline" : "text to raw hex, offline");
        s->add_option(dec ? "HEX" : "TEXT", codec_input,
                      dec ? "the track's bytes in read order" : "the track's text")
            ->required();
        s->add_option("--format", format_name, "iso1, iso2 or iso3")->capture_default_str();
        s->add_option("--width", width,
                      "bits per character with parity, 4 to 7 (instead of --format)");
        s->add_option("--parity", parity, "odd, even or none (with --width)")
            ->capture_default_str();
        s->add_option("--start", start, "start sentinel value (with --width)")
            ->capture_default_str();
        s->add_option("--end", end, "end sentinel value (with --width)")->capture_default_str();
    }
    // set
    std::vector<std::string> setting;
    sub("set", "device settings: hico | loco | bpi 75|210 | bpc T1 T2 T3 | leading-zero T13 T2")
        ->add_option("SETTING", setting, "the setting and its values")
        ->required();
    // serve (cli/serve.h)
    serve::ServeOptions serve_options;
    serve::add_serve_options(
        *sub("serve", "a local web page to read, write, verify, erase and back up cards"),
        serve_options);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (app.exit(e) == 0)
            return 0;
        return 2;
    }

    console::catch_interrupt(&interrupted);
    if (!c.trace.empty() &&
        !tolvex_trace_file(c.trace.c_str(), c.trace_data ? TOLVEX_TRACE_DATA : 0)) {
        std::fprintf(stderr, "tolvex: cannot write the trace file %s\n", c.trace.c_str());
        return 2;
    }
    if (command == "serve") {
        if (serve_options.port_name.empty())
            serve_options.port_name = c.port;
        serve_options.baud = c.baud;
        serve_options.timeout_s = c.timeout;
        serve_options.quiet = c.quiet;
        return serve::run_serve(serve_options, interrupted);
    }
    const Out out{c};
    Prompt prompt(c);
    const Wait wait = prompt.wait(c.timeout);
    try {
        if (command == "list") {
            const std::vector<Candidate> devices = list_devices(probe, c.baud);
            int answering = 0;
            for (const Candidate& d : devices) {
                answering += d.answers ? 1 : 0;
                std::string line = std::string(d.info.name);
                if (d.info.description[0] != '\0')
                    line += "  " + std::string(d.info.description);
                if (d.info.vendor_id >= 0) {
                    char ids[32];
                    std::snprintf(ids, sizeof ids, "  [%04x:%04x]", d.info.vendor_id,
                                  d.info.product_id);
                    line += ids;
                }
                if (d.info.serial_number[0] != '\0')
                    line += "  serial " + std::string(d.info.serial_number);
                if (d.info.hardware_id[0] != '\0')
                    line += "  (" + std::string(d.info.hardware_id) + ")";
                if (d.probed)
                    line += d.answers ? "  answers: model " + d.model + ", firmware " + d.firmware
                                      : "  no answer: " + d.problem;
                out.text(line + "\n");
            }
            if (devices.empty())
                out.text("no serial port or HID reader found\n");
            Json j = list_json(devices);
            if (probe && answering == 0) {
                // One document still: the list, marked as the failure it is.
                const Error e(Kind::no_device, "no device answers");
                const Json err = error_json("list", e);
                j["ok"] = false;
                j["exit_code"] = err["exit_code"];
                j["error"] = err["error"];
                out.doc(j);
                std::fprintf(stderr, "tolvex: %s\n", e.what());
                return static_cast<int>(e.kind);
            }
            out.doc(j);
        } else if (command == "info") {
            Session s(c);
            const Info info = read_info();
            out.doc(info_json(s.opened.port, info));
            out.text("port:         " + s.opened.port + "\nlibrary:      " + info.library + " (" +
                     info.library_version + ")" + "\nmodel:        " + info.model +
                     "\nfirmware:     " + info.firmware + "\ncoercivity:   " + info.coercivity +
                     "\nleading zero: tracks 1 and 3 " + std::to_string(info.leading_zero_13) +
                     ", track 2 " + std::to_string(info.leading_zero_2) + "\n");
        } else if (command == "read") {
            Session s(c);
            const CardRead r = read_card(read_raw, wait);
            prompt.finish();
            out.doc(read_json("read", s.opened.port, r, read_iso, show_pan));
            if (!c.json)
                print_read(r, read_iso, show_pan);
        } else if (command == "write") {
            bool any = false;
            for (const std::string& t : tracks)
                any = any || !t.empty();
            if (!any)
                throw Error(Kind::usage,
                            "write: give at least one of --track1, --track2, --track3");
            std::vector<uint8_t> raw[3];
            if (write_raw_bits) {
                for (int i = 0; i < 3; ++i) {
                    if (tracks[i].compare(0, 4, "hex:") == 0) {
                        if (!image::parse_hex(tracks[i].substr(4), raw[i]))
                            throw Error(Kind::usage, "--track" + std::to_string(i + 1) +
                                                         ": hex: takes hexadecimal byte pairs");
                    } else if (!tracks[i].empty()) {
                        raw[i] = encode_text(tracks[i], image::iso_format(i + 1));
                    }
                }
            }
            Session s(c);
            if (hico || loco)
                set_coercivity(hico);
            if (write_raw_bits)
                write_raw(raw, wait);
            else
                write_text(tracks, wait);
            prompt.finish();
            if (verify)
                check_verified(write_raw_bits ? compare_raw(raw, read_card(true, wait))
                                              : compare_text(tracks, read_card(false, wait)));
            prompt.finish();
            Json j{
                {"ok", true}, {"command", "write"}, {"port", s.opened.port}, {"verified", verify}};
            out.doc(j);
            out.text(verify ? "written and verified\n" : "written\n");
        } else if (command == "erase") {
            const int mask = parse_mask(erase_list);
            Session s(c);
            erase_tracks(mask, wait);
            if (verify)
                check_verified(compare_blank(mask, read_card(false, wait)));
            prompt.finish();
            out.doc(Json{{"ok", true},
                         {"command", "erase"},
                         {"port", s.opened.port},
                         {"tracks", erase_list},
                         {"verified", verify}});
            out.text(verify ? "erased and verified\n" : "erased\n");
        } else if (command == "dump") {
            Session s(c);
            unsigned char co = 0;
            const std::string coercivity = MSR_Get_CoStatus(&co) == MSR_OK ? (co == 'H'   ? "high"
                                                                              : co == 'L' ? "low"
                                                                                          : "")
                                                                           : "";
            const CardRead r = read_card(true, wait);
            prompt.finish();
            const image::CardImage img = image_from_read(r, coercivity);
            const std::string text = image::to_json(img);
            if (file != "-" || !c.json)
                save_text(file, text);
            out.doc(Json{
                {"ok", true}, {"command", "dump"}, {"file", file}, {"image", Json::parse(text)}});
            if (file != "-")
                out.text("card image written to " + file + "\n");
        } else if (command == "restore") {
            const image::CardImage img = load_image(file);
            Session s(c);
            restore_image(img, verify, wait);
            prompt.finish();
            out.doc(Json{{"ok", true},
                         {"command", "restore"},
                         {"file", file},
                         {"port", s.opened.port},
                         {"verified", verify}});
            out.text(std::string(verify ? "restored and verified from " : "restored from ") + file +
                     "\n");
        } else if (command == "clone") {
            Session s(c);
            Wait master = wait;
            if (master.prompt)
                master.prompt = [&](const std::string&) { wait.prompt("the master card"); };
            const CardRead r = read_card(true, master);
            prompt.finish();
            const image::CardImage img = image_from_read(r, "");
            for (int k = 1; k <= count; ++k) {
                Wait copy = wait;
                const std::string what =
                    "blank card " + std::to_string(k) + " of " + std::to_string(count);
                if (copy.prompt)
                    copy.prompt = [&](const std::string& w) {
                        wait.prompt(w == "a card" ? what + " again to verify" : what);
                    };
                restore_image(img, verify, copy);
                prompt.finish();
                out.text("copy " + std::to_string(k) + " of " + std::to_string(count) +
                         (verify ? " written and verified\n" : " written\n"));
            }
            out.doc(Json{{"ok", true},
                         {"command", "clone"},
                         {"port", s.opened.port},
                         {"copies", count},
                         {"verified", verify}});
        } else if (command == "decode") {
            const image::Format f = chosen_format(format_name, width, parity, start, end);
            std::vector<uint8_t> raw;
            if (!image::parse_hex(codec_input, raw))
                throw Error(Kind::usage, "decode takes hexadecimal byte pairs");
            const Decoded d = decode(raw, f);
            if (d.result <= 0)
                throw Error(Kind::device,
                            d.result == 0 ? "no data"
                                          : "the bits do not decode in that format (Read error)");
            out.doc(Json{{"ok", true},
                         {"command", "decode"},
                         {"text", json_text(d.text)},
                         {"result", d.result}});
            out.text(d.text + "\n");
        } else if (command == "encode") {
            const image::Format f = chosen_format(format_name, width, parity, start, end);
            const std::vector<uint8_t> raw = encode_text(codec_input, f);
            std::vector<uint8_t> device_order(raw.size());
            for (size_t i = 0; i < raw.size(); ++i) {
                uint8_t b = 0;
                for (int k = 0; k < 8; ++k)
                    if (raw[i] & (1u << k))
                        b |= static_cast<uint8_t>(0x80u >> k);
                device_order[i] = b;
            }
            out.doc(Json{{"ok", true},
                         {"command", "encode"},
                         {"raw", image::to_hex(raw)},
                         {"write_raw", image::to_hex(device_order)},
                         {"bytes", raw.size()}});
            out.text(image::to_hex(raw, " ") + "\n");
        } else if (command == "set") {
            auto number = [&](size_t i) {
                if (i >= setting.size())
                    throw Error(Kind::usage, "set " + setting[0] + ": a value is missing");
                try {
                    size_t used = 0;
                    const int v = std::stoi(setting[i], &used);
                    if (used == setting[i].size())
                        return v;
                } catch (const std::exception&) {
                }
                throw Error(Kind::usage,
                            "set " + setting[0] + ": \"" + setting[i] + "\" is not a number");
            };
            const std::string& what = setting[0];
            size_t wanted = what == "hico" || what == "loco" ? 1
                            : what == "bpi"                  ? 2
                            : what == "bpc"                  ? 4
                            : what == "leading-zero"         ? 3
                                                             : 0;
            if (wanted == 0)
                throw Error(Kind::usage,
                            "set takes hico, loco, bpi, bpc or leading-zero, not \"" + what + "\"");
            if (setting.size() > wanted)
                throw Error(Kind::usage, "set " + what + ": too many values");
            std::vector<int> v;
            for (size_t i = 1; i < wanted; ++i)
                v.push_back(number(i));
            Session s(c);
            if (what == "hico" || what == "loco")
                set_coercivity(what == "hico");
            else if (what == "bpi")
                set_bpi(v[0]);
            else if (what == "bpc")
                set_bpc(v[0], v[1], v[2]);
            else
                set_leading_zero(v[0], v[1]);
            Json j{{"ok", true}, {"command", "set"}, {"port", s.opened.port}, {"setting", what}};
            j["values"] = v;
            out.doc(j);
            out.text("set " + what + "\n");
        }
    } catch (const Error& e) {
        prompt.finish();
        std::fprintf(stderr, "tolvex: %s\n", e.what());
        std::string hint = e.hint;
        if (hint.empty() && e.os_error)
            hint = console::open_hint(*e.os_error, c.port.compare(0, 3, "HID") == 0);
        if (!hint.empty())
            std::fprintf(stderr, "hint: %s\n", hint.c_str());
        Error shown = e;
        shown.hint = hint;
        out.doc(error_json(command, shown));
        return static_cast<int>(e.kind);
    } catch (const std::exception& e) {
        prompt.finish();
        std::fprintf(stderr, "tolvex: %s\n", e.what());
        return 1;
    }
    return 0;
}
