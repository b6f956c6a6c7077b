// Help pages and parse failures of the command-line programs (tolvex and
// the emulator's tolvex-emu, tolvex-emu-uhid, tolvex-emu-usb) in the tools'
// own words: lines wrapped at 80 columns, option values shown as their
// names ("--port NAME", "(default: auto)"), and the option parser's
// failures turned into one plain sentence each.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace tolvex::help {

constexpr size_t line_width = 80;

// `text` wrapped at line_width, every line after the first indented by
// `indent` spaces (the first by `first_indent`). Newlines in the text are
// kept.
std::string wrap(const std::string& text, size_t first_indent, size_t indent);

// The formatter for an App and all its subcommands.
std::shared_ptr<CLI::Formatter> formatter();

// Sets the formatter, the help flag's words and the failure message on app.
void use_tool_words(CLI::App& app);

// A whole number from lo to hi, checked before conversion so that a
// refusal names the value and the range: "--baud: 0 is not in 1 to
// 4000000".
CLI::Validator whole_number(long long lo, long long hi);
// A number of seconds from 0 up (fractions allowed).
CLI::Validator seconds();

// The sentence for a parse failure of `program` (including "tolvex: "),
// naming the option, the value or the unknown word.
std::string failure(const CLI::App& app, const CLI::Error& e);

// Parses the command line. An exit code when the program ends here: 0 after
// the help or the version was printed, 2 after a failure, whose sentence
// went to standard error.
std::optional<int> parse(CLI::App& app, int argc, char** argv);

} // namespace tolvex::help
