// tolvex: the card reader/writer from the command line. A host of the
// library like any other: every command is one of cli/commands.h, run over
// the exports (cli/ops.h); this file turns the command line into a request
// and the result into text or a JSON document.
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/doctor.h"
#include "cli/hardening.h"
#include "cli/json_out.h"
#include "cli/serve.h"
#include "cli/watch.h"
#include "tool/help_format.h"
#include "tool/stop_signals.h"
#include "tool/version.h"

#include <atomic>
#include <cstdio>
#include <map>

#include <CLI/CLI.hpp>

namespace {

using namespace tolvex;
using namespace tolvex::cli;

const char exit_codes_help[] =
    "Exit codes: 0 done; 1 device or protocol failure; 2 usage; 3 no card swiped within the "
    "timeout; 4 verify mismatch; 5 no device found; 6 a file cannot be read or written; 130 "
    "interrupted (Ctrl-C; the device is reset first); 143 terminated (SIGTERM; the device is "
    "reset first).";

std::atomic<bool> interrupted{false};

// The swipe prompt with its elapsed seconds, on stderr when it is a
// terminal; the line is cleared again when the wait ends.
class Prompt {
  public:
    explicit Prompt(const Settings& s) : shown_(!s.quiet && console::stderr_is_terminal()) {}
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

// The device link for the length of one command, opened when the command
// first needs it (after its request has been checked) and closed with the
// session.
class Session : public Link {
  public:
    Session(const std::string& port, unsigned baud) : port_(port), baud_(baud) {}
    Device& open() override {
        if (device_.link == nullptr)
            device_.open(port_, baud_);
        return device_;
    }

  private:
    std::string port_;
    unsigned baud_;
    Device device_;
};

std::string list_text(const ListResult& res) {
    std::string s;
    for (const Candidate& d : res.devices) {
        std::string line = device_line(d.info);
        // The name that stays the reader's when the devices come in another order.
        if (!d.id.empty() && d.id != d.info.name)
            line += "  id " + d.id;
        if (d.probed)
            line += d.answers ? "  answers: model " + d.model + ", firmware " + d.firmware
                              : "  no answer: " + d.problem;
        s += line + "\n";
    }
    if (res.devices.empty())
        s += "no serial port or HID reader found\n";
    return s;
}

std::string info_text(const InfoResult& res) {
    const Info& info = res.info;
    return "port:         " + res.port + "\nlibrary:      " + info.library + " (" +
           info.library_version + ")" + "\nmodel:        " + info.model +
           "\nfirmware:     " + info.firmware + "\ncoercivity:   " + info.coercivity +
           "\nleading zero: tracks 1 and 3 " + std::to_string(info.leading_zero_13) + ", track 2 " +
           std::to_string(info.leading_zero_2) + "\n";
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

std::string version_text() {
    return tool::version_line("tolvex") + " (library " + library_version_text() + ", " +
           library_version_number() + ")";
}

// The common options, on the program and on each subcommand that takes
// them, so that they may come before or after the subcommand.
struct Common {
    CLI::Option* port = nullptr;
    CLI::Option* baud = nullptr;
    CLI::Option* timeout = nullptr;
    CLI::Option* json = nullptr;
    CLI::Option* trace = nullptr;
    CLI::Option* trace_data = nullptr;
};

enum : unsigned { uses_json = 8, uses_trace = 16 };

unsigned uses_of(const CommandInfo& c) {
    unsigned u = c.uses;
    if (std::string(c.name) != "serve")
        u |= uses_json;
    if (c.uses & uses_port)
        u |= uses_trace;
    return u;
}

Common add_common(CLI::App& app, Settings& s, unsigned uses) {
    Common c;
    const std::string group = app.get_parent() == nullptr ? "Options" : "Common options";
    if (uses & uses_port)
        c.port = app.add_option("--port", s.port,
                                "the device: auto (the one that answers), COM3, /dev/ttyUSB0, "
                                "ttyUSB0, HID (the last reader), HID:<path> (one listed reader), "
                                "a reader's id as list shows it")
                     ->type_name("NAME")
                     ->default_str("auto")
                     ->group(group);
    if (uses & uses_baud)
        c.baud = app.add_option("--baud", s.baud, "serial baud rate")
                     ->type_name("RATE")
                     ->default_str("9600")
                     ->check(help::whole_number(1, 4000000))
                     ->group(group);
    if (uses & uses_timeout)
        c.timeout = app.add_option("--timeout", s.timeout_s,
                                   "seconds to wait for a swipe, fractions allowed (0: no limit)")
                        ->type_name("SECONDS")
                        ->default_str("30")
                        ->check(help::seconds())
                        ->group(group);
    if (uses & uses_json)
        c.json =
            app.add_flag("--json", s.json, "one JSON document on standard output")->group(group);
    app.add_flag("--quiet", s.quiet, "no prompts or progress")->group(group);
    if (uses & uses_trace) {
        c.trace =
            app.add_option("--trace", s.trace, "write a trace of every frame and reply to FILE")
                ->type_name("FILE")
                ->group(group);
        c.trace_data =
            app.add_flag("--trace-data", s.trace_data, "put card data into the trace in full")
                ->group(group);
    }
    return c;
}

int fail_usage(const std::string& message) {
    std::fprintf(stderr, "tolvex: %s\n", message.c_str());
    return 2;
}

// The trace file --trace opened; each line as the library's own file
// writer puts it, flushed.
std::FILE* trace_file = nullptr;
void TOLVEX_CALL trace_line(void* context, const char* line) {
    std::FILE* f = static_cast<std::FILE*>(context);
    std::fputs(line, f);
    std::fputc('\n', f);
    std::fflush(f);
}

} // namespace

int main(int argc, char** argv) {
    // First: a crash from here on must not leave a core with card data.
    hardening::keep_card_data_out_of_dumps();
    Settings settings;
    CLI::App app("tolvex: read, write, verify, erase, back up and clone magnetic-stripe cards "
                 "with the card reader/writer.",
                 "tolvex");
    help::use_tool_words(app);
    app.require_subcommand(1);
    app.footer(std::string("Run tolvex SUBCOMMAND --help for a subcommand's options and "
                           "examples; man tolvex for the whole manual.\n\n") +
               exit_codes_help);
    app.set_version_flag("--version", version_text(), "show the version and exit");
    const Common top = add_common(app, settings, ~0u);

    std::map<std::string, CLI::App*> subs;
    for (size_t i = 0; i < command_count; ++i) {
        const CommandInfo& c = commands[i];
        CLI::App* s = app.add_subcommand(c.name, c.summary);
        std::string examples;
        for (const char* e = c.examples; *e != '\0'; ++e)
            examples += (e == c.examples || e[-1] == '\n' ? "  " : "") + std::string(1, *e);
        s->footer("Examples:\n" + examples + "\n" + exit_codes_help);
        add_common(*s, settings, uses_of(c));
        subs[c.name] = s;
    }

    // list
    ListRequest list;
    subs["list"]->add_flag("--probe", list.probe,
                           "open each and run the communication test (only the one --port "
                           "names, when given)");
    bool list_watch = false;
    subs["list"]
        ->add_flag("--watch", list_watch,
                   "show each device present, then each reader or serial port that arrives "
                   "or leaves, a line each, until Ctrl-C")
        ->excludes("--probe");
    // read
    ReadRequest read;
    subs["read"]->add_flag("--raw", read.raw,
                           "read the raw bits and decode them in each track's ISO format");
    subs["read"]->add_flag("--iso", read.iso,
                           "show the fields of financial and access-card layouts");
    subs["read"]->add_flag("--show-private,--show-pan", read.show_pan,
                           "show account and licence numbers and dates of birth in the clear");
    // write
    WriteRequest write;
    bool hico = false, loco = false;
    for (int i = 0; i < 3; ++i)
        subs["write"]
            ->add_option("--track" + std::to_string(i + 1), write.tracks[i],
                         "track " + std::to_string(i + 1) +
                             " text; with --raw also hex:BYTES (raw bits, read order)")
            ->type_name("TEXT");
    subs["write"]->add_flag("--raw", write.raw,
                            "write raw bits: texts encoded in their ISO formats");
    subs["write"]->add_flag("--verify", write.verify, "read the card back and compare");
    CLI::Option* hi = subs["write"]->add_flag("--hico", hico, "switch to high coercivity first");
    subs["write"]->add_flag("--loco", loco, "switch to low coercivity first")->excludes(hi);
    // erase
    EraseRequest erase;
    std::string erase_list = "1,2,3";
    subs["erase"]
        ->add_option("--tracks", erase_list, "the tracks to erase, comma-separated")
        ->type_name("LIST")
        ->capture_default_str();
    subs["erase"]->add_flag("--verify", erase.verify, "read back blank tracks");
    // What a verify failure shows of the tracks written and read is masked
    // as read --iso masks them.
    bool show_private = false;
    for (const char* name : {"write", "erase", "restore", "clone"})
        subs[name]->add_flag("--show-private", show_private,
                             "show account and licence numbers in the clear when a verify fails");
    // dump, restore, clone
    DumpRequest dump_request;
    subs["dump"]
        ->add_option("FILE", dump_request.file, "the image to write, - for standard output")
        ->type_name("")
        ->required();
    RestoreRequest restore;
    subs["restore"]->add_option("FILE", restore.file, "the image")->type_name("")->required();
    subs["restore"]->add_flag("--verify", restore.verify, "read the card back and compare");
    CloneRequest clone;
    subs["clone"]
        ->add_option("--count", clone.count, "copies to write")
        ->type_name("N")
        ->capture_default_str()
        ->check(help::whole_number(1, 1000));
    subs["clone"]->add_flag("--verify", clone.verify, "read each copy back and compare");
    subs["clone"]
        ->add_option("--to", clone.to,
                     "write the copies on this reader (as --port names it), the master "
                     "staying on --port")
        ->type_name("NAME");
    // decode, encode
    DecodeRequest decode_request;
    EncodeRequest encode_request;
    for (const char* name : {"decode", "encode"}) {
        const bool dec = name[0] == 'd';
        CLI::App* s = subs[name];
        FormatChoice& f = dec ? decode_request.format : encode_request.format;
        s->add_option(dec ? "HEX" : "TEXT", dec ? decode_request.hex : encode_request.text,
                      dec ? "the track's bytes in read order" : "the track's text")
            ->type_name("")
            ->required();
        s->add_option("--format", f.name, "iso1, iso2 or iso3")
            ->type_name("NAME")
            ->capture_default_str();
        s->add_option("--width", f.width,
                      "bits per character with parity, 4 to 7 (instead of --format)")
            ->type_name("BITS")
            ->check(help::whole_number(4, 7));
        s->add_option("--parity", f.parity, "odd, even or none (with --width)")
            ->type_name("PARITY")
            ->capture_default_str();
        s->add_option("--start", f.start,
                      "start sentinel, as its character (';') or its value (with --width)")
            ->type_name("CHAR")
            ->capture_default_str();
        s->add_option("--end", f.end,
                      "end sentinel, as its character ('?') or its value (with --width)")
            ->type_name("CHAR")
            ->capture_default_str();
    }
    {
        CLI::Option* detect = subs["decode"]->add_flag(
            "--auto", decode_request.auto_detect,
            "find the format from the bits: width, parity, direction and start");
        for (const char* other : {"--format", "--width", "--parity", "--start", "--end"})
            detect->excludes(other);
    }
    // set
    std::vector<std::string> setting;
    subs["set"]
        ->add_option("SETTING", setting,
                     "the setting and its values: hico, loco, bpi 75|210, bpc T1 T2 T3 (5 to 8 "
                     "each), leading-zero T13 T2 (0 to 255 each)")
        ->type_name("")
        ->required();
    // serve (cli/serve.h)
    serve::ServeOptions serve_options;
    serve::add_serve_options(*subs["serve"], serve_options);

    if (const std::optional<int> done = help::parse(app, argc, argv))
        return *done;

    std::string command;
    for (const auto& [name, s] : subs)
        if (s->parsed())
            command = name;
    const CommandInfo& info = *find_command(command);
    const unsigned uses = uses_of(info);
    // A common option given before the subcommand that the subcommand does
    // not take is refused, not ignored.
    const std::pair<CLI::Option*, unsigned> given[] = {
        {top.port, uses_port}, {top.baud, uses_baud},   {top.timeout, uses_timeout},
        {top.json, uses_json}, {top.trace, uses_trace}, {top.trace_data, uses_trace},
    };
    for (const auto& [opt, bit] : given)
        if (opt->count() > 0 && !(uses & bit))
            return fail_usage(opt->get_name() + " does not apply to " + command + "; see tolvex " +
                              command + " --help");
    if (command == "list" && !list.probe) {
        for (CLI::Option* o : {subs["list"]->get_option("--port"), top.port,
                               subs["list"]->get_option("--baud"), top.baud})
            if (o->count() > 0)
                return fail_usage(o->get_name() +
                                  " applies to list with --probe only (list shows every port)");
    }

    tool::catch_stop_signals(&interrupted);
    if (!settings.trace.empty()) {
        // The trace may hold card data: its file is the user's only, opened
        // here as dump's are (the library's writer would follow a link).
        std::string reason;
        trace_file = console::open_private_file(settings.trace, reason);
        // Unbuffered: a stdio buffer would keep the last lines, card data
        // among them with --trace-data, in memory until the file is closed.
        if (trace_file != nullptr)
            std::setvbuf(trace_file, nullptr, _IONBF, 0);
        if (trace_file == nullptr ||
            !tolvex_trace_callback(&trace_line, trace_file,
                                   settings.trace_data ? TOLVEX_TRACE_DATA : 0)) {
            std::fprintf(stderr, "tolvex: cannot write the trace file %s%s\n",
                         settings.trace.c_str(), reason.empty() ? "" : (": " + reason).c_str());
            return static_cast<int>(Kind::file);
        }
    }
    // Always, also with --quiet and when standard error is not a terminal:
    // whoever reads the log learns that a file holds what the card holds.
    if (!settings.trace.empty() && settings.trace_data)
        std::fprintf(stderr,
                     "tolvex: warning: the trace file %s holds full card data (account numbers "
                     "and every track); keep it private and delete it when done\n",
                     settings.trace.c_str());
    if (command == "list" && list_watch)
        return run_list_watch(settings.json, interrupted);
    if (command == "serve") {
        serve_options.settings = settings;
        if (!serve_options.port_name.empty()) {
            const bool port_given =
                top.port->count() > 0 || subs["serve"]->get_option("--port")->count() > 0;
            if (port_given && serve_options.port_name != settings.port)
                return fail_usage("serve: --port and --port-name name different ports");
            serve_options.settings.port = serve_options.port_name;
        }
        return serve::run_serve(serve_options, interrupted);
    }

    Prompt prompt(settings);
    const Wait wait = prompt.wait(settings.timeout_s);
    Session session(settings.port, settings.baud);
    // The text for standard output, or the document.
    auto show = [&](const std::string& text, const Json& doc) {
        prompt.finish();
        if (settings.json)
            std::fputs(cli::dump(doc).c_str(), stdout);
        else
            std::fputs(text.c_str(), stdout);
    };
    try {
        if (command == "list") {
            list.port = settings.port;
            const ListResult res = run(list, settings);
            Json doc = document(list, res);
            show(list_text(res), doc);
            if (!doc["ok"].get<bool>()) {
                std::fprintf(stderr, "tolvex: %s\n",
                             doc["error"]["message"].get<std::string>().c_str());
                return doc["exit_code"].get<int>();
            }
        } else if (command == "info") {
            const InfoRequest r;
            const InfoResult res = run(r, session);
            show(info_text(res), document(r, res));
        } else if (command == "read") {
            const ReadResult res = run(read, session, wait);
            show(read_text(read, res), document(read, res));
        } else if (command == "write") {
            if (hico || loco)
                write.high = hico;
            const WriteResult res = run(write, session, wait);
            show(write.verify ? "written and verified\n" : "written\n", document(write, res));
        } else if (command == "erase") {
            erase.mask = parse_track_list(erase_list);
            const EraseResult res = run(erase, session, wait);
            show(erase.verify ? "erased and verified\n" : "erased\n", document(erase, res));
        } else if (command == "dump") {
            const DumpResult res = run(dump_request, session, wait);
            prompt.finish();
            if (dump_request.file != "-" || !settings.json)
                save_text(dump_request.file, res.text);
            show(dump_request.file != "-" ? "card image written to " + dump_request.file + "\n"
                                          : "",
                 document(dump_request, res));
        } else if (command == "restore") {
            restore.image = load_image(restore.file);
            const RestoreResult res = run(restore, session, wait);
            show(std::string(restore.verify ? "restored and verified from " : "restored from ") +
                     restore.file + "\n",
                 document(restore, res));
        } else if (command == "clone") {
            Session writer(clone.to, settings.baud);
            const CloneResult res =
                run(clone, session, clone.to.empty() ? nullptr : &writer, wait, [&](int k) {
                    prompt.finish();
                    if (!settings.json)
                        std::printf("copy %d of %d%s\n", k, clone.count,
                                    clone.verify ? " written and verified" : " written");
                    std::fflush(stdout);
                });
            show("", document(clone, res));
        } else if (command == "decode") {
            const DecodeResult res = run(decode_request);
            show((decode_request.auto_detect ? res.readings.front().description + "\n" : "") +
                     res.decoded.text + "\n",
                 document(decode_request, res));
        } else if (command == "encode") {
            const EncodeResult res = run(encode_request);
            show(image::to_hex(res.raw, " ") + "\n", document(encode_request, res));
        } else if (command == "doctor") {
            doctor::Request r;
            r.port = settings.port;
            r.baud = settings.baud;
            r.tool_version = tool::version();
            const doctor::Report res =
                doctor::run(r, doctor::system_os(), doctor::library_prober());
            show(doctor::text(res), doctor::document(res));
            if (!res.ready())
                return static_cast<int>(Kind::no_device);
        } else if (command == "set") {
            const SetRequest r = parse_set(setting);
            const SetResult res = run(r, session);
            show(set_text(r) + "\n", document(r, res));
        }
    } catch (const Error& e) {
        prompt.finish();
        Error shown = show_private ? e : masked_error(e);
        if (e.kind == Kind::interrupted && tool::stop_exit_code() != 130) {
            shown = Error(Kind::terminated, "terminated; the device was reset");
            shown.code = e.code;
        }
        std::fprintf(stderr, "tolvex: %s\n", shown.what());
        std::string hint = e.hint;
        if (hint.empty() && e.os_error)
            hint = console::open_hint(*e.os_error, settings.port);
        if (!hint.empty())
            std::fprintf(stderr, "hint: %s\n", hint.c_str());
        shown.hint = hint;
        if (settings.json)
            std::fputs(cli::dump(error_json(command, shown)).c_str(), stdout);
        return static_cast<int>(shown.kind);
    } catch (const std::exception& e) {
        prompt.finish();
        std::fprintf(stderr, "tolvex: %s\n", e.what());
        return 1;
    }
    return 0;
}
