#include "emu/card_options.h"

#include "emu/control.h"

#include <chrono>

#include <CLI/CLI.hpp>

namespace tolvex::emu {

namespace {

const char fault_help[] =
    "Faults (--faults, comma-separated; the control line's \"fault\" takes the same):\n"
    "  silent      the device sends no reply at all (commands still act)\n"
    "  short       the last byte of every reply is missing\n"
    "  garbage     two stray bytes (55 AA) come before every reply\n"
    "  status      success statuses become failures: \"0\" is sent as \"1\",\n"
    "              the communication test answers \"n\"\n"
    "  pause[=MS]  a pause of MS ms (250) after the first byte of every reply\n"
    "  overlong    track 1 of a read reply runs past 121 characters\n"
    "  leftover    stray bytes \"?\" FS follow every reply\n"
    "  miswrite    writes store every track changed, yet answer success\n"
    "  delay=MS    every reply comes MS ms late\n"
    "  none        no fault (the default)\n";

} // namespace

void add_card_options(CLI::App& app, CardOptions& o) {
    app.add_option("--card", o.card_file, "the card, from a card image (docs/card-image.md)")
        ->type_name("FILE");
    for (int t = 0; t < 3; ++t) {
        const std::string name = "--track" + std::to_string(t + 1);
        app.add_option_function<std::string>(
               name,
               [&o, t](const std::string& v) {
                   o.track_text[t] = v;
                   o.track_given[t] = true;
               },
               "track " + std::to_string(t + 1) + " text (over the card image's)")
            ->type_name("TEXT");
    }
    app.add_flag("--card-present", o.card_present,
                 "card operations complete without waiting for a swipe");
    app.add_option("--faults", o.faults_text, "faults the device shows (see below)")
        ->type_name("LIST")
        ->check(CLI::Validator(
            [](std::string& v) {
                Faults f;
                std::string error;
                return parse_faults(v, f, error) ? std::string() : error;
            },
            ""));
    app.add_option("--trace", o.trace_file,
                   "write every chunk received and every reply sent to FILE, with times")
        ->type_name("FILE");
    app.footer(fault_help);
}

bool finish_card_options(CardOptions& o, std::string& error) {
    if (!o.card_file.empty()) {
        std::string json;
        if (!read_text_file(o.card_file, json)) {
            error = "cannot read " + o.card_file;
            return false;
        }
        if (!load_card(json, o.card, error, o.card_file))
            return false;
    }
    for (int t = 0; t < 3; ++t) {
        if (o.track_given[t] && !track_from_text(t + 1, o.track_text[t], o.card.card.tracks[t])) {
            error = "track " + std::to_string(t + 1) + " cannot hold \"" + o.track_text[t] + "\"";
            return false;
        }
    }
    return parse_faults(o.faults_text, o.faults, error);
}

void apply_card_options(const CardOptions& o, Device& device) {
    device.card() = o.card.card;
    if (o.card.hi_co >= 0)
        device.settings().hi_co = o.card.hi_co == 1;
    device.faults() = o.faults;
    device.settings().card_present = o.card_present;
}

std::shared_ptr<std::FILE> start_trace(const CardOptions& o, Device& device, std::string& error) {
    if (o.trace_file.empty())
        return nullptr;
    std::FILE* f = std::fopen(o.trace_file.c_str(), "w");
    if (f == nullptr) {
        error = "cannot write " + o.trace_file;
        return nullptr;
    }
    std::shared_ptr<std::FILE> file(f, [](std::FILE* p) { std::fclose(p); });
    const auto start = std::chrono::steady_clock::now();
    device.set_trace([file, start](bool from_host, const uint8_t* data, size_t n) {
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::fprintf(file.get(), "%10.6f %s %zu:", s, from_host ? "recv" : "send", n);
        for (size_t i = 0; i < n; ++i)
            std::fprintf(file.get(), " %02x", data[i]);
        std::fputc('\n', file.get());
        std::fflush(file.get());
    });
    return file;
}

} // namespace tolvex::emu
