#include "cli/command.h"
#include "cli/json_number.h"

#include "tool/help_format.h"

#include <CLI/CLI.hpp>

namespace tolvex::cli {

Json Command::act(Page&, const Json&) {
    throw Error(Kind::usage, "no such action");
}

void add_show_private(CLI::App& sub, Command& command) {
    // What a verify failure shows of the tracks written and read is masked
    // as read --iso masks them.
    sub.add_flag("--show-private", command.errors_in_clear,
                 "show account and licence numbers in the clear when a verify fails");
}

void add_format_options(CLI::App& sub, FormatChoice& f) {
    const auto text = [&](const char* name, std::string& value, const char* words,
                          const char* type) {
        sub.add_option(name, value, words)->type_name(type)->capture_default_str();
    };
    text("--format", f.name, "iso1, iso2 or iso3", "NAME");
    sub.add_option("--width", f.width,
                   "bits per character with parity, 4 to 7 (instead of --format)")
        ->type_name("BITS")
        ->check(help::whole_number(4, 7));
    text("--parity", f.parity, "odd, even or none (with --width)", "PARITY");
    text("--start", f.start, "start sentinel, as its character (';') or its value (with --width)",
         "CHAR");
    text("--end", f.end, "end sentinel, as its character ('?') or its value (with --width)",
         "CHAR");
}

std::vector<Completion> format_completions() {
    return {{"--format", "iso1 iso2 iso3"}, {"--width", "4 5 6 7"}, {"--parity", "odd even none"}};
}

bool request_flag(const Json& req, const char* key) {
    if (!req.contains(key))
        return false;
    if (!req[key].is_boolean())
        throw Error(Kind::usage, std::string(key) + ": true or false");
    return req[key].get<bool>();
}

int request_integer(const Json& v, const std::string& what, long long min, long long max) {
    const CheckedInteger n = checked_integer(v, min, max);
    if (!n.ok)
        throw Error(Kind::usage, what + ": " + n.why);
    return static_cast<int>(n.value);
}

} // namespace tolvex::cli
