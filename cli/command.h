// The tool's command table: one entry per subcommand of `tolvex`, and the
// interface each command's own file (cli/cmd/NAME.cpp) implements. The
// command line (main.cpp) builds its subcommands from the table and runs
// the one parsed; the web page (serve_device.cpp) runs the entries marked
// as page actions on the JSON a tab sends. Neither names a command.
//
// A command reads its request from the command line (its options, added
// to its CLI11 subcommand) and, when it is a page action, from the page's
// JSON; it runs the request over the operations (cli/ops.h) and gives its
// text and its JSON document. Each value's range is checked once, in the
// command's own file where it reads the value, before the device is opened.
#pragma once

#include "cli/commands.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace tolvex::cli {

// What a command run from the command line has around it (main.cpp).
class Console {
  public:
    virtual ~Console() = default;
    virtual const Settings& settings() const = 0;
    // The device of --port, opened on first use and closed at the end.
    virtual Link& link() = 0;
    // Another reader, named as --port names one, opened on first use.
    virtual Link& link_to(const std::string& name) = 0;
    // The swipe wait of --timeout, with the prompt on a terminal and Ctrl-C.
    virtual Wait wait() = 0;
    // Ctrl-C or SIGTERM came.
    virtual const std::atomic<bool>& interrupted() const = 0;
    // Whether a common option (its long name, "--port") was given, before
    // or after the subcommand.
    virtual bool given(const std::string& option) const = 0;
    // The text on standard output, or with --json the document.
    virtual void show(const std::string& text, const Json& doc) = 0;
    // Ends the swipe prompt's line before other output.
    virtual void finish_prompt() = 0;
};

// What a page action has around it (serve_device.cpp): the tab's reader.
class Page {
  public:
    virtual ~Page() = default;
    virtual const Settings& settings() const = 0;
    virtual Link& link() = 0;
    virtual Wait wait() = 0;
    // The port the tab's reader is open on ("" none), and the ports other
    // tabs' readers are open on.
    virtual std::string own_port() const = 0;
    virtual std::vector<std::string> held_elsewhere() const = 0;
};

// The candidates the shell completions offer after a word: option values,
// the words of a positional argument (after the subcommand's own name) or
// of one after another word ("set bpi"). "@port" stands for the ports
// `tolvex list` shows, "@file" for file names.
using Completion = std::pair<std::string, std::string>;

class Command {
  public:
    virtual ~Command() = default;
    // Its own options and arguments on its subcommand (the common options
    // its entry's `uses` names are added for it).
    virtual void add_options(CLI::App&) {}
    // Cross-option refusals the parser cannot make, before anything else is
    // done: Kind::usage, printed as a usage failure (exit code 2, no JSON).
    virtual void check(const Console&) const {}
    // Runs the parsed request: its output shown, the exit code returned;
    // failures are thrown as Error.
    virtual int run(Console& console) = 0;
    // As a page action: the request from the page's JSON object, run on the
    // tab's reader, its document returned. Only entries marked `page`.
    virtual Json act(Page& page, const Json& request);
    // What the completions offer beyond the options' names.
    virtual std::vector<Completion> completions() const { return {}; }
    // --show-private of a verify's refusal: the mismatches in the clear.
    bool errors_in_clear = false;
};

struct CommandEntry {
    const char* name;
    const char* summary;  // one line, lower case
    const char* examples; // lines "tolvex ...", each with a newline
    unsigned uses;        // Uses bits: the common options it takes
    bool page;            // also an action of the web page (POST /api/NAME)
    std::unique_ptr<Command> (*make)();
};

// A view of the table, handed to the page so that it needs no link to the
// commands' files.
struct CommandTable {
    const CommandEntry* entries = nullptr;
    size_t count = 0;
    const CommandEntry* begin() const { return entries; }
    const CommandEntry* end() const { return entries + count; }
    const CommandEntry* find(const std::string& name) const {
        for (const CommandEntry& c : *this)
            if (name == c.name)
                return &c;
        return nullptr;
    }
};

// Every subcommand, in the order help shows them (command_table.cpp).
CommandTable command_table();

// The listing of `tolvex help --commands` that the shell completions read
// (cli/completion/) and the manual page's test checks: the program's and
// each subcommand's options as `app` holds them, with what follows them.
// One line each, its fields separated by tabs:
//   command NAME SUMMARY
//   option  NAME OPTION flag|value CANDIDATES EXCLUDES HELP
//   value   NAME WORD CANDIDATES
// NAME is "-" for the program's own options; OPTION each of an option's
// names ("--show-pan", "-h"); CANDIDATES what follows the option or the
// word (Completion's words, "@port", "@file", "" for anything); EXCLUDES the
// options it cannot go with, space-separated.
std::string command_listing(const CLI::App& app, const CommandTable& table,
                            const std::vector<std::unique_ptr<Command>>& commands);

// ---- what several commands' files share ----

// --show-private on write, erase, restore and clone.
void add_show_private(CLI::App& sub, Command& command);
// --format, --width, --parity, --start and --end of decode and encode, and
// the values the completions offer for them.
void add_format_options(CLI::App& sub, FormatChoice& format);
std::vector<Completion> format_completions();

// Page requests: a key's truth value (absent: false), and a whole number in
// a range, checked as the number sent (json_number.h).
bool request_flag(const Json& request, const char* key);
int request_integer(const Json& value, const std::string& what, long long min, long long max);

} // namespace tolvex::cli
