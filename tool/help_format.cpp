#include "tool/help_format.h"

#include <cstdio>
#include <sstream>

namespace tolvex::help {

std::string wrap(const std::string& text, size_t first_indent, size_t indent) {
    std::string out;
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        size_t column = first ? first_indent : indent;
        if (!first)
            out += "\n" + std::string(indent, ' ');
        first = false;
        // A line that fits is kept as it is (tables, examples); a longer
        // one is filled, its continuation lines indented as its first.
        size_t lead = line.find_first_not_of(' ');
        if (lead == std::string::npos)
            continue;
        if (column + line.size() <= line_width) {
            out += line;
            continue;
        }
        out += line.substr(0, lead);
        column += lead;
        std::istringstream words(line.substr(lead));
        std::string word;
        bool line_start = true;
        while (words >> word) {
            if (!line_start && column + 1 + word.size() > line_width) {
                out += "\n" + std::string(indent + lead, ' ');
                column = indent + lead;
                line_start = true;
            }
            if (!line_start) {
                out += ' ';
                ++column;
            }
            out += word;
            column += word.size();
            line_start = false;
        }
    }
    // The text's own closing newlines beyond the last line are kept.
    size_t closing = text.size() - text.find_last_not_of('\n') - 1;
    if (text.find_last_not_of('\n') == std::string::npos)
        closing = 0;
    return out + std::string(closing > 0 ? closing - 1 : 0, '\n');
}

namespace {

constexpr size_t option_column = 28;

class Formatter : public CLI::Formatter {
  public:
    Formatter() { column_width(option_column); }

    std::string make_option(const CLI::Option* opt, bool is_positional) const override {
        return entry(make_option_name(opt, is_positional) + make_option_opts(opt),
                     make_option_desc(opt));
    }

    std::string make_option_opts(const CLI::Option* opt) const override {
        std::string s;
        if (opt->get_type_size() != 0 && !opt->get_type_name().empty())
            s += " " + opt->get_type_name();
        if (opt->get_expected_max() == CLI::detail::expected_max_vector_size)
            s += " ...";
        return s;
    }

    std::string make_option_desc(const CLI::Option* opt) const override {
        std::string d = opt->get_description();
        if (opt->get_type_size() != 0 && !opt->get_default_str().empty())
            d += " (default: " + opt->get_default_str() + ")";
        if (!opt->get_excludes().empty()) {
            d += "; not with";
            for (const CLI::Option* o : opt->get_excludes())
                d += " " + o->get_name();
        }
        return d;
    }

    std::string make_subcommand(const CLI::App* sub) const override {
        return entry(sub->get_display_name(), sub->get_description());
    }

    std::string make_description(const CLI::App* app) const override {
        const std::string d = app->get_description();
        return d.empty() ? std::string() : wrap(d, 0, 0) + "\n";
    }

    std::string make_footer(const CLI::App* app) const override {
        const std::string f = app->get_footer();
        return f.empty() ? std::string() : wrap(f, 0, 0) + "\n";
    }

    std::string make_usage(const CLI::App* app, std::string name) const override {
        return wrap(CLI::Formatter::make_usage(app, name), 0, 4) + "\n";
    }

    // Description and usage, then each group of options, the subcommands
    // and the footer, one blank line between them.
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        if (mode == CLI::AppFormatMode::Sub)
            return make_expanded(app);
        std::vector<std::string> parts;
        parts.push_back(make_description(app) + make_usage(app, name));
        std::string positionals;
        for (const CLI::Option* o : app->get_options([](const CLI::Option* o) {
                 return o->get_positional() && !o->get_group().empty();
             }))
            positionals += make_option(o, true);
        if (!positionals.empty())
            parts.push_back("Positionals:\n" + positionals);
        for (const std::string& group : app->get_groups()) {
            std::string entries;
            for (const CLI::Option* o : app->get_options([&group](const CLI::Option* o) {
                     return o->get_group() == group && o->nonpositional();
                 }))
                entries += make_option(o, false);
            if (!group.empty() && !entries.empty())
                parts.push_back(group + ":\n" + entries);
        }
        std::string subs;
        for (const CLI::App* sub : app->get_subcommands(
                 [](const CLI::App* s) { return !s->get_disabled() && !s->get_name().empty(); }))
            subs += make_subcommand(sub);
        if (!subs.empty())
            parts.push_back("Subcommands:\n" + subs);
        const std::string footer = make_footer(app);
        if (!footer.empty())
            parts.push_back(footer);
        std::string out;
        for (const std::string& p : parts)
            out += (out.empty() ? "" : "\n") + p;
        return out;
    }

  private:
    // "  NAME   description", the description wrapped in its column.
    std::string entry(const std::string& name, const std::string& desc) const {
        std::string out = "  " + name;
        if (desc.empty())
            return out + "\n";
        if (out.size() + 1 > option_column)
            out += "\n" + std::string(option_column, ' ');
        else
            out += std::string(option_column - out.size(), ' ');
        return out + wrap(desc, option_column, option_column) + "\n";
    }
};

// The words after "...: " in a CLI11 message.
std::string after_colon(const std::string& s) {
    const size_t at = s.find(": ");
    return at == std::string::npos ? s : s.substr(at + 2);
}

const CLI::App* chosen(const CLI::App& app) {
    const CLI::App* at = &app;
    for (;;) {
        const std::vector<const CLI::App*> subs =
            at->get_subcommands([](const CLI::App* s) { return s->parsed(); });
        if (subs.empty())
            return at;
        at = subs[0];
    }
}

std::string path_of(const CLI::App* app) {
    std::string p;
    for (; app != nullptr; app = app->get_parent())
        p = app->get_name() + (p.empty() ? "" : " " + p);
    return p;
}

} // namespace

std::shared_ptr<CLI::Formatter> formatter() {
    return std::make_shared<Formatter>();
}

void use_tool_words(CLI::App& app) {
    app.formatter(formatter());
    app.set_help_flag("-h,--help", "show this help and exit");
}

CLI::Validator whole_number(long long lo, long long hi) {
    const std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [lo, hi, range](std::string& v) -> std::string {
            long long n = 0;
            size_t used = 0;
            try {
                n = std::stoll(v, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != v.size())
                return "\"" + v + "\" is not a whole number (" + range + ")";
            if (n < lo || n > hi)
                return v + " is not in " + range;
            return std::string();
        },
        "");
}

CLI::Validator seconds() {
    return CLI::Validator(
        [](std::string& v) -> std::string {
            double s = 0;
            size_t used = 0;
            try {
                s = std::stod(v, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != v.size() || !(s >= 0) || s > 1e9)
                return "\"" + v + "\" is not a number of seconds (0 or more, e.g. 0.5)";
            return std::string();
        },
        "");
}

std::string failure(const CLI::App& app, const CLI::Error& e) {
    const std::string program = app.get_name();
    const CLI::App* at = chosen(app);
    const std::string see = "; see " + path_of(at) + " --help";
    const std::string what = e.what();
    const bool extras = dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr;
    const bool required = dynamic_cast<const CLI::RequiredError*>(&e) != nullptr;
    const std::string name = extras ? "ExtrasError" : required ? "RequiredError" : e.get_name();
    std::string sentence;
    if (extras || (required && at == &app)) {
        // The words not taken, in command-line order (CLI11 lists them
        // last first); an option among them is named before a word.
        std::vector<std::string> extra;
        if (extras) {
            std::istringstream words(after_colon(what));
            std::string w;
            while (words >> w)
                extra.insert(extra.begin(), w);
        } else {
            extra = app.remaining();
        }
        std::string word = extra.empty() ? std::string() : extra[0];
        for (const std::string& w : extra)
            if (!w.empty() && w[0] == '-' && (word.empty() || word[0] != '-'))
                word = w;
        const CLI::Option* common = nullptr;
        if (!word.empty() && word[0] == '-' && at != &app)
            common = app.get_option_no_throw(word.substr(0, word.find('=')));
        if (common != nullptr)
            sentence = common->get_name() + " does not apply to " + at->get_name() + see;
        else if (word.empty())
            sentence = "give a subcommand" + see;
        else if (word[0] == '-')
            sentence = "unknown option '" + word + "'" +
                       (at == &app ? std::string() : " for " + at->get_name()) + see;
        else if (at == &app)
            sentence = "unknown subcommand '" + word + "'" + see;
        else
            sentence = "unexpected argument '" + word + "' for " + at->get_name() + see;
    } else if (name == "RequiredError") {
        // "FILE is required"
        const size_t at_is = what.find(" is required");
        sentence = at->get_name() + ": " +
                   (at_is == std::string::npos ? what : what.substr(0, at_is)) + " is missing" +
                   see;
    } else if (name == "ExcludesError") {
        // "--loco excludes --hico"
        const size_t at_x = what.find(" excludes ");
        sentence = at_x == std::string::npos
                       ? what
                       : what.substr(0, at_x) + " and " + what.substr(at_x + 10) +
                             " cannot be given together";
    } else if (name == "ArgumentMismatch") {
        // "--track1: 1 required TEXT missing"
        const size_t colon = what.find(':');
        sentence = (colon == std::string::npos ? what : what.substr(0, colon)) +
                   ": a value is missing" + see;
    } else if (name == "ConversionError") {
        // "Could not convert: --count = abc"
        const std::string rest = after_colon(what);
        const size_t eq = rest.find(" = ");
        sentence = eq == std::string::npos ? what
                                           : rest.substr(0, eq) + ": \"" + rest.substr(eq + 3) +
                                                 "\" is not a value it takes" + see;
    } else {
        sentence = what;
    }
    return program + ": " + sentence + "\n";
}

std::optional<int> parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version are "errors" of CLI11 that exit 0.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::fputs(failure(app, e).c_str(), stderr);
        return 2;
    }
    return std::nullopt;
}

} // namespace tolvex::help
