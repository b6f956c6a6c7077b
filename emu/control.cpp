#include "emu/control.h"

#include "emu/card_file.h"

#include <cstdlib>

namespace tolvex::emu {

namespace {

// Default pause: longer than both the per-byte interval and the whole-read
// limit of a short reply at 9600 baud, so the receive gives up either way.
constexpr uint32_t default_pause_ms = 250;

bool parse_ms(const std::string& s, uint32_t& out) {
    if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
    return true;
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos)
        return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

} // namespace

bool parse_faults(const std::string& words, Faults& faults, std::string& error) {
    Faults f;
    size_t pos = 0;
    while (pos < words.size()) {
        size_t end = words.find_first_of(" ,", pos);
        if (end == std::string::npos)
            end = words.size();
        const std::string w = words.substr(pos, end - pos);
        pos = end + 1;
        if (w.empty())
            continue;
        const size_t eq = w.find('=');
        const std::string name = w.substr(0, eq);
        const std::string arg = eq == std::string::npos ? std::string() : w.substr(eq + 1);
        bool ok = arg.empty();
        if (name == "none" && ok)
            f = Faults{};
        else if (name == "silent" && ok)
            f.silent = true;
        else if (name == "short" && ok)
            f.short_reply = true;
        else if (name == "garbage" && ok)
            f.garbage = true;
        else if (name == "status" && ok)
            f.wrong_status = true;
        else if (name == "overlong" && ok)
            f.overlong_track = true;
        else if (name == "leftover" && ok)
            f.leftover = true;
        else if (name == "miswrite" && ok)
            f.miswrite = true;
        else if (name == "pause" && (ok || parse_ms(arg, f.pause_ms)))
            f.pause_ms = ok ? default_pause_ms : f.pause_ms;
        else if (name == "delay" && parse_ms(arg, f.delay_ms))
            ;
        else {
            error = "unknown fault \"" + w + "\"";
            return false;
        }
    }
    faults = f;
    return true;
}

std::string apply_control(Device& device, const std::string& raw_line) {
    const std::string line = trim(raw_line);
    const size_t sp = line.find(' ');
    const std::string verb = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? std::string() : trim(line.substr(sp + 1));
    std::string error;

    if (verb == "swipe" && rest.empty()) {
        device.swipe();
        return "ok";
    }
    if (verb == "card-present" && (rest == "on" || rest == "off")) {
        device.settings().card_present = rest == "on";
        if (rest == "on")
            device.swipe(); // a card put down completes what waits for it
        return "ok";
    }
    if (verb == "fault") {
        if (!parse_faults(rest, device.faults(), error))
            return "error: " + error;
        return "ok";
    }
    if (verb == "track" || verb == "raw") {
        const std::string n = rest.substr(0, rest.find(' '));
        const std::string arg = rest.size() > n.size() ? rest.substr(n.size() + 1) : std::string();
        if (n.size() != 1 || n[0] < '1' || n[0] > '3')
            return "error: track number 1 to 3";
        const int number = n[0] - '0';
        Track t;
        if (verb == "track") {
            if (!track_from_text(number, arg, t))
                return "error: track " + n + " cannot hold that text";
        } else {
            std::vector<uint8_t> bytes;
            if (!image::parse_hex(arg, bytes) || bytes.size() > 255)
                return "error: raw is up to 255 bytes as hexadecimal pairs";
            t = track_from_raw(number, bytes);
        }
        device.card().tracks[number - 1] = t;
        return "ok";
    }
    if (verb == "card" && !rest.empty()) {
        std::string json = rest;
        const bool inline_json = rest[0] == '{';
        if (!inline_json && !read_text_file(rest, json))
            return "error: cannot read " + rest;
        LoadedCard loaded;
        if (!load_card(json, loaded, error, inline_json ? "card" : rest))
            return "error: " + error;
        device.card() = loaded.card;
        if (loaded.hi_co >= 0)
            device.settings().hi_co = loaded.hi_co == 1;
        return "ok";
    }
    if (verb == "blank" && rest.empty()) {
        device.card() = Card{};
        return "ok";
    }
    if (verb == "power-on" && rest.empty()) {
        device.power_on();
        return "ok";
    }
    return "error: unknown request \"" + line + "\"";
}

} // namespace tolvex::emu
