// tolvex: the card reader/writer from the command line. A host of the
// library like any other: its subcommands are the command table's
// (cli/command.h), each run over the exports (cli/ops.h); this file builds
// the command line from the table, runs the command parsed and turns its
// failure into the message, the document and the exit code.
#include "cli/command.h"
#include "cli/console.h"
#include "cli/hardening.h"
#include "cli/json_out.h"
#include "tool/help_format.h"
#include "tool/stop_signals.h"
#include "tool/version.h"

#include <atomic>
#include <cstdio>
#include <cstring>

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

// The command line around the command that runs: the settings its options
// set, the device of --port, the prompt and the output.
class CommandLine : public Console {
  public:
    CommandLine(const Settings& s, const CLI::App& top, const CLI::App& sub)
        : settings_(s), top_(top), sub_(sub), prompt_(s), session_(s.port, s.baud) {}

    const Settings& settings() const override { return settings_; }
    Link& link() override { return session_; }
    Link& link_to(const std::string& name) override {
        if (!other_ || other_name_ != name) {
            other_ = std::make_unique<Session>(name, settings_.baud);
            other_name_ = name;
        }
        return *other_;
    }
    Wait wait() override { return prompt_.wait(settings_.timeout_s); }
    const std::atomic<bool>& interrupted() const override { return ::interrupted; }
    bool given(const std::string& option) const override {
        for (const CLI::App* app : {&top_, &sub_})
            if (const CLI::Option* o = app->get_option_no_throw(option))
                if (o->count() > 0)
                    return true;
        return false;
    }
    void show(const std::string& text, const Json& doc) override {
        prompt_.finish();
        if (settings_.json)
            std::fputs(cli::dump(doc).c_str(), stdout);
        else
            std::fputs(text.c_str(), stdout);
    }
    void finish_prompt() override { prompt_.finish(); }

  private:
    const Settings& settings_;
    const CLI::App& top_;
    const CLI::App& sub_;
    Prompt prompt_;
    Session session_;
    std::unique_ptr<Session> other_;
    std::string other_name_;
};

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

    const CommandTable table = command_table();
    std::vector<std::unique_ptr<Command>> commands;
    for (const CommandEntry& c : table) {
        CLI::App* s = app.add_subcommand(c.name, c.summary);
        std::string examples;
        for (const char* e = c.examples; *e != '\0'; ++e)
            examples += (e == c.examples || e[-1] == '\n' ? "  " : "") + std::string(1, *e);
        s->footer("Examples:\n" + examples + "\n" + exit_codes_help);
        add_common(*s, settings, c.uses);
        commands.push_back(c.make());
        commands.back()->add_options(*s);
    }

    // The table as the shell completions read it; not in the help.
    if (argc == 3 && std::strcmp(argv[1], "help") == 0 && std::strcmp(argv[2], "--commands") == 0) {
        std::fputs(command_listing(app, table, commands).c_str(), stdout);
        return 0;
    }
    if (const std::optional<int> done = help::parse(app, argc, argv))
        return *done;

    size_t parsed = 0;
    for (size_t i = 0; i < table.count; ++i)
        if (app.get_subcommand(table.entries[i].name)->parsed())
            parsed = i;
    const CommandEntry& entry = table.entries[parsed];
    Command& command = *commands[parsed];
    const std::string name = entry.name;
    // A common option given before the subcommand that the subcommand does
    // not take is refused, not ignored.
    const std::pair<CLI::Option*, unsigned> given[] = {
        {top.port, uses_port}, {top.baud, uses_baud},   {top.timeout, uses_timeout},
        {top.json, uses_json}, {top.trace, uses_trace}, {top.trace_data, uses_trace},
    };
    for (const auto& [opt, bit] : given)
        if (opt->count() > 0 && !(entry.uses & bit))
            return fail_usage(opt->get_name() + " does not apply to " + name + "; see tolvex " +
                              name + " --help");
    CommandLine line(settings, app, *app.get_subcommand(entry.name));
    try {
        command.check(line);
    } catch (const Error& e) {
        return fail_usage(e.what());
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

    try {
        return command.run(line);
    } catch (const Error& e) {
        line.finish_prompt();
        Error shown = command.errors_in_clear ? e : masked_error(e);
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
            std::fputs(cli::dump(error_json(name, shown)).c_str(), stdout);
        return static_cast<int>(shown.kind);
    } catch (const std::exception& e) {
        line.finish_prompt();
        std::fprintf(stderr, "tolvex: %s\n", e.what());
        return 1;
    }
}
