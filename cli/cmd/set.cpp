// `tolvex set SETTING VALUES...`: the device's settings, each value checked
// against its setting's range before anything is sent. On the page:
// {"setting": NAME, "values": [...]}.
#include "cli/command.h"

#include <climits>
#include <cstdlib>

#include <CLI/CLI.hpp>

namespace tolvex::cli {

namespace {

// Each setting: the number of values it takes, their range (the one place
// the ranges are written) and how it is sent.
using Values = std::vector<int>;
struct Setting {
    const char* name;
    int values;
    long long low, high;
    bool ends_only;   // the range's two ends are its only values (bpi)
    const char* what; // the refusal's words: "WHAT LOW to HIGH AFTER, not VALUE"
    const char* after;
    void (*send)(tolvex_link* link, const Values& v);
};
const Setting settings[] = {
    {"hico", 0, 0, 0, false, "", "",
     [](tolvex_link* l, const Values&) { set_coercivity(l, true); }},
    {"loco", 0, 0, 0, false, "", "",
     [](tolvex_link* l, const Values&) { set_coercivity(l, false); }},
    {"bpi", 1, 75, 210, true, "bpi is", "(bits per inch of track 2)",
     [](tolvex_link* l, const Values& v) { set_bpi(l, v[0]); }},
    {"bpc", 3, 5, 8, false, "bits per character are", "for each track",
     [](tolvex_link* l, const Values& v) { set_bpc(l, v[0], v[1], v[2]); }},
    {"leading-zero", 2, 0, 255, false, "leading zeros are", "for each value",
     [](tolvex_link* l, const Values& v) { set_leading_zero(l, v[0], v[1]); }},
};

const Setting* find_setting(const std::string& name) {
    for (const Setting& s : settings)
        if (name == s.name)
            return &s;
    return nullptr;
}

struct SetRequest {
    std::string setting;
    std::vector<long long> values;
};

// Kind::usage for an unknown setting, the wrong number of values or a value
// out of its range.
const Setting& check_set(const SetRequest& r) {
    const Setting* s = find_setting(r.setting);
    if (s == nullptr) {
        std::string names;
        for (const Setting& k : settings)
            names += std::string(names.empty()                  ? ""
                                 : &k == std::end(settings) - 1 ? " or "
                                                                : ", ") +
                     k.name;
        throw Error(Kind::usage, "set takes " + names + ", not \"" + r.setting + "\"");
    }
    const int given = static_cast<int>(r.values.size());
    if (given < s->values)
        throw Error(Kind::usage, "set " + r.setting + ": a value is missing (it takes " +
                                     std::to_string(s->values) + ")");
    if (given > s->values)
        throw Error(Kind::usage, "set " + r.setting + ": too many values (it takes " +
                                     std::to_string(s->values) + ")");
    for (long long v : r.values)
        if (v < s->low || v > s->high || (s->ends_only && v != s->low && v != s->high))
            throw Error(Kind::usage, std::string(s->what) + " " + std::to_string(s->low) +
                                         (s->ends_only ? " or " : " to ") +
                                         std::to_string(s->high) + " " + s->after + ", not " +
                                         std::to_string(v));
    return *s;
}

// The request from `set SETTING VALUES...` as words (the command line).
SetRequest parse_set(const std::vector<std::string>& words) {
    SetRequest r;
    if (words.empty())
        throw Error(Kind::usage, "set: name a setting");
    r.setting = words[0];
    const bool known = find_setting(r.setting) != nullptr;
    for (size_t i = 1; i < words.size() && known; ++i) {
        const std::string& w = words[i];
        char* end = nullptr;
        const long v = std::strtol(w.c_str(), &end, 10);
        if (w.empty() || *end != '\0' || w.size() > 9)
            throw Error(Kind::usage, "set " + r.setting + ": \"" + w + "\" is not a number");
        r.values.push_back(v);
    }
    check_set(r);
    return r;
}

std::string set_device(const SetRequest& r, Link& link) {
    const Setting& s = check_set(r);
    Device& d = link.open();
    s.send(d.link, Values(r.values.begin(), r.values.end()));
    return d.port;
}

Json document(const SetRequest& r, const std::string& port) {
    Json j{{"ok", true}, {"command", "set"}, {"port", port}, {"setting", r.setting}};
    j["values"] = r.values;
    return j;
}

class Set : public Command {
  public:
    void add_options(CLI::App& sub) override {
        sub.add_option("SETTING", words_,
                       "the setting and its values: hico, loco, bpi 75|210, bpc T1 T2 T3 (5 to 8 "
                       "each), leading-zero T13 T2 (0 to 255 each)")
            ->type_name("")
            ->required();
    }

    int run(Console& c) override {
        const SetRequest r = parse_set(words_);
        const std::string port = set_device(r, c.link());
        std::string text = "set " + r.setting;
        for (long long v : r.values)
            text += " " + std::to_string(v);
        c.show(text + "\n", document(r, port));
        return 0;
    }

    // Each value is checked as the number sent against its setting's range
    // ("bpc: 9 is out of range: 5 to 8"), then as the command line's are.
    Json act(Page& page, const Json& req) override {
        SetRequest r;
        r.setting = req.value("setting", std::string());
        const Json values = req.value("values", Json::array());
        if (!values.is_array())
            throw Error(Kind::usage, "values: a list of whole numbers");
        const Setting* s = find_setting(r.setting);
        const long long low = s != nullptr && s->values > 0 ? s->low : INT_MIN;
        const long long high = s != nullptr && s->values > 0 ? s->high : INT_MAX;
        for (const Json& x : values)
            r.values.push_back(request_integer(x, r.setting, low, high));
        return document(r, set_device(r, page.link()));
    }

    std::vector<Completion> completions() const override {
        std::string names;
        for (const Setting& s : settings)
            names += std::string(names.empty() ? "" : " ") + s.name;
        return {{"set", names}, {"bpi", "75 210"}};
    }

  private:
    std::vector<std::string> words_;
};

} // namespace

std::unique_ptr<Command> make_set() {
    return std::make_unique<Set>();
}

} // namespace tolvex::cli
