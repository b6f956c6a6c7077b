#include "cli/command.h"

#include <CLI/CLI.hpp>

namespace tolvex::cli {

namespace {

// What follows an option: the command's own candidates for it, else the
// ports for a device's name and file names for a file.
std::string candidates(const CLI::Option& o, const std::vector<Completion>& own) {
    for (const Completion& c : own)
        if (c.first == o.get_name())
            return c.second;
    if (o.get_type_name() == "NAME")
        return "@port";
    if (o.get_type_name() == "FILE")
        return "@file";
    return "";
}

std::string options_of(const std::string& command, const CLI::App& app,
                       const std::vector<Completion>& own) {
    std::string s;
    for (const CLI::Option* o : app.get_options()) {
        if (o->get_positional() && o->get_lnames().empty())
            continue;
        std::vector<std::string> names;
        for (const std::string& n : o->get_lnames())
            names.push_back("--" + n);
        for (const std::string& n : o->get_snames())
            names.push_back("-" + n);
        std::string excludes;
        for (const CLI::Option* x : o->get_excludes())
            for (const std::string& n : x->get_lnames())
                excludes += (excludes.empty() ? "--" : " --") + n;
        // Two names of one option exclude each other (--show-private, --show-pan).
        for (const std::string& name : names) {
            std::string others = excludes;
            for (const std::string& n : names)
                if (n != name)
                    others += (others.empty() ? "" : " ") + n;
            s += "option\t" + command + "\t" + name + "\t" +
                 (o->get_expected_max() == 0 ? "flag" : "value") + "\t" + candidates(*o, own) +
                 "\t" + others + "\t" + o->get_description() + "\n";
        }
    }
    return s;
}

} // namespace

std::string command_listing(const CLI::App& app, const CommandTable& table,
                            const std::vector<std::unique_ptr<Command>>& commands) {
    std::string s = options_of("-", app, {});
    for (size_t i = 0; i < table.count; ++i) {
        const CommandEntry& e = table.entries[i];
        const std::vector<Completion> own = commands[i]->completions();
        s += std::string("command\t") + e.name + "\t" + e.summary + "\n";
        s += options_of(e.name, *app.get_subcommand(e.name), own);
        for (const Completion& c : own)
            if (c.first.compare(0, 2, "--") != 0)
                s += std::string("value\t") + e.name + "\t" + c.first + "\t" + c.second + "\n";
    }
    return s;
}

} // namespace tolvex::cli
