#include "cli/serve_device.h"

#include "cardimage/card_image.h"
#include "tolvex.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

// Until the command-line tool's operations (read, write + verify, erase,
// card images, ISO fields, error words) are shared in cli/ops.h and
// cli/json_out.h, this file runs them over the library itself and builds the
// same documents; it then shrinks to calls of those.

namespace tolvex::serve {

namespace {

using json = nlohmann::json;

struct Words {
    int code;
    const char* name;
    const char* words;
};

const Words kWords[] = {
    {MSR_OK, "MSR_OK", "done"},
    {MSR_ERR_SEND, "MSR_ERR_SEND",
     "the command could not be sent (no link open, or the port failed)"},
    {MSR_ERR_RECEIVE, "MSR_ERR_RECEIVE", "the device did not answer in time"},
    {MSR_ERR_ARGUMENT, "MSR_ERR_ARGUMENT",
     "refused before sending: a missing or too long argument"},
    {MSR_ERR_NO_ESC, "MSR_ERR_NO_ESC", "the device's reply does not begin with ESC"},
    {MSR_ERR_REPLY, "MSR_ERR_REPLY", "the device's reply is not the one expected"},
    {MSR_ERR_TRACK, "MSR_ERR_TRACK",
     "the card-read reply has an overlong track or a broken closing"},
    {MSR_ERR_STATUS, "MSR_ERR_STATUS", "the device reported a failed read"},
    {MSR_WRITE_FAILED, "MSR_WRITE_FAILED", "the device reported that the write or erase failed"},
};

const Words* words_of(int code) {
    for (const Words& w : kWords)
        if (w.code == code)
            return &w;
    return nullptr;
}

// A failed action as the CLI reports it.
struct Failure {
    std::string kind; // device, usage, timeout, verify, no_device, interrupted, busy
    int exit_code = 1;
    int code = 0;
    bool has_code = false;
    std::string message;
    json extra = json::object(); // e.g. "mismatches"
};

Failure device_failure(const std::string& what, int code) {
    Failure f;
    f.kind = "device";
    f.exit_code = 1;
    f.code = code;
    f.has_code = true;
    const Words* w = words_of(code);
    f.message = what + ": " + std::to_string(code) + " " + (w ? w->name : "(unknown result)") +
                ": " + (w ? w->words : "the device gave a result this tool does not know");
    return f;
}

Failure usage_failure(const std::string& message) {
    Failure f;
    f.kind = "usage";
    f.exit_code = 2;
    f.message = message;
    return f;
}

json failure_doc(const std::string& command, const Failure& f) {
    json error = {
        {"kind", f.kind},
        {"code", f.has_code ? json(f.code) : json(nullptr)},
        {"name", f.has_code && words_of(f.code) ? json(words_of(f.code)->name) : json(nullptr)},
        {"message", f.message}};
    json doc = {{"ok", false}, {"command", command}, {"exit_code", f.exit_code}, {"error", error}};
    for (auto it = f.extra.begin(); it != f.extra.end(); ++it)
        doc[it.key()] = it.value();
    return doc;
}

using image::bytes_to_utf8;
using image::parse_hex;
using image::to_hex;
using image::utf8_to_bytes;

// The ISO layout of a track, as the codec takes it.
struct Format {
    int width, parity, start, end;
};
Format iso_format(int track) {
    const image::Format f = image::iso_format(track);
    return {f.width, f.parity, f.start_sentinel, f.end_sentinel};
}

// Checks a text for writing in the track's ISO format and gives it with
// both sentinels ("" stays ""); false with the reason.
bool track_text_for_write(int track, const std::string& text, std::string& out, std::string& why) {
    const image::Format f = image::iso_format(track);
    if (text.empty()) {
        out.clear();
        return true;
    }
    if (!image::text_fits(f, text, why))
        return false;
    out = image::with_sentinels(f, text);
    return true;
}

bool luhn_ok(const std::string& digits) {
    int sum = 0;
    bool twice = false;
    for (size_t i = digits.size(); i-- > 0;) {
        int d = digits[i] - '0';
        if (twice) {
            d *= 2;
            if (d > 9)
                d -= 9;
        }
        sum += d;
        twice = !twice;
    }
    return !digits.empty() && sum % 10 == 0;
}

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Up to n digits from s at pos; null when they are not all there.
json digits_at(const std::string& s, size_t& pos, size_t n) {
    if (pos + n > s.size() || !all_digits(s.substr(pos, n)))
        return nullptr;
    json v = s.substr(pos, n);
    pos += n;
    return v;
}

// The ISO fields of a track's text, or null when the text is in none of the
// known layouts. The account number is given whole; the page masks it.
json iso_fields(int track, const std::string& text, const json& lrc_ok) {
    if (text.size() < 3 || text.back() != '?')
        return nullptr;
    const std::string body = text.substr(1, text.size() - 2);
    json iso;
    if (track == 1) {
        if (text[0] != '%' || body.empty() || body[0] != 'B')
            return nullptr;
        const size_t a = body.find('^');
        const size_t b = a == std::string::npos ? a : body.find('^', a + 1);
        if (b == std::string::npos)
            return nullptr;
        const std::string pan = body.substr(1, a - 1);
        if (!all_digits(pan) || pan.size() > 19)
            return nullptr;
        size_t pos = b + 1;
        iso = {{"layout", "track1-b"},
               {"pan", pan},
               {"pan_length", pan.size()},
               {"name", body.substr(a + 1, b - a - 1)}};
        iso["expiry"] = digits_at(body, pos, 4);
        iso["service_code"] = digits_at(body, pos, 3);
        iso["discretionary"] = body.substr(pos);
    } else {
        if (text[0] != ';')
            return nullptr;
        const size_t eq = body.find('=');
        if (eq == std::string::npos)
            return nullptr;
        const std::string lead = body.substr(0, eq);
        if (!all_digits(lead))
            return nullptr;
        size_t pos = eq + 1;
        if (track == 2 || lead.size() <= 19) {
            iso = {{"layout", "track2"}, {"pan", lead}, {"pan_length", lead.size()}};
            if (pos < body.size() && body[pos] == '=') {
                iso["expiry"] = nullptr;
                ++pos;
            } else {
                iso["expiry"] = digits_at(body, pos, 4);
            }
            iso["service_code"] = digits_at(body, pos, 3);
            iso["discretionary"] = body.substr(pos);
        } else {
            const std::string pan = lead.substr(2);
            iso = {{"layout", "track3"},
                   {"format_code", lead.substr(0, 2)},
                   {"pan", pan},
                   {"pan_length", pan.size()},
                   {"discretionary", body.substr(pos)}};
        }
    }
    iso["luhn_ok"] = luhn_ok(iso["pan"].get<std::string>());
    iso["lrc_ok"] = lrc_ok;
    return iso;
}

using Clock = std::chrono::steady_clock;

} // namespace

struct DeviceService::Impl {
    DeviceConfig config;
    std::mutex busy;
    std::atomic<bool> cancel{false};
    mutable std::mutex port_mutex;
    std::string port; // "" when no link is open

    std::string port_name() const {
        std::lock_guard<std::mutex> lock(port_mutex);
        return port;
    }
    void set_port(const std::string& p) {
        std::lock_guard<std::mutex> lock(port_mutex);
        port = p;
    }
    std::string on() const { return " on " + port_name(); }

    bool ensure_open(Failure& f) {
        if (!port_name().empty())
            return true;
        return open(config.port, f);
    }

    bool open(const std::string& name, Failure& f) {
        MSR_ExitComm();
        set_port("");
        if (name.empty() || name == "auto") {
            f.kind = "no_device";
            f.exit_code = 5;
            f.message = "no device found: choose the port the reader is on";
            return false;
        }
        const bool hid_path = name.compare(0, 4, "HID:") == 0;
        const int opened =
            hid_path ? tolvex_open_hid(name.c_str()) : MSR_InitComm(name.c_str(), config.baud);
        if (opened != 1) {
            char why[256] = {0};
            tolvex_last_open_error(why, sizeof why);
            f.kind = "device";
            f.exit_code = 1;
            f.message = "cannot open " + name + (why[0] ? std::string(": ") + why : std::string());
            return false;
        }
        set_port(name);
        return true;
    }

    // Waits for the reply of a card operation: true with the poll's result
    // once the reply has begun; false with `f` set when the wait was
    // cancelled or timed out (the device is reset then).
    bool wait(int (*poll)(void*), void* ctx, int& result, Failure& f) {
        const auto start = Clock::now();
        for (;;) {
            const int r = poll(ctx);
            if (r != MSR_NO_REPLY_YET) {
                result = r;
                return true;
            }
            const bool timed_out = config.timeout_s > 0 &&
                                   Clock::now() - start >= std::chrono::seconds(config.timeout_s);
            if (cancel.load() || timed_out) {
                MSR_Reset();
                if (timed_out && !cancel.load()) {
                    f.kind = "timeout";
                    f.exit_code = 3;
                    f.message = "no card was swiped within " + std::to_string(config.timeout_s) +
                                " s; the device was reset";
                } else {
                    f.kind = "interrupted";
                    f.exit_code = 130;
                    f.message = "cancelled; the device was reset";
                }
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    struct TextTracks {
        char t[3][MSR_TRACK_TEXT_SIZE];
    };
    struct RawTracks {
        unsigned char r[3][MSR_RAW_TRACK_SIZE];
    };

    bool read_text(TextTracks& out, Failure& f) {
        std::memset(&out, 0, sizeof out);
        int r = MSR_Read();
        if (r != MSR_OK) {
            f = device_failure("starting a card read" + on(), r);
            return false;
        }
        auto poll = [](void* p) {
            auto* t = static_cast<TextTracks*>(p);
            return MSR_Get_Read_Data(t->t[0], t->t[1], t->t[2]);
        };
        if (!wait(poll, &out, r, f))
            return false;
        if (r != MSR_OK) {
            f = device_failure("reading the card" + on(), r);
            return false;
        }
        return true;
    }

    bool read_raw(RawTracks& out, Failure& f) {
        std::memset(&out, 0, sizeof out);
        int r = MSR_Raw_Read();
        if (r != MSR_OK) {
            f = device_failure("starting a raw read" + on(), r);
            return false;
        }
        auto poll = [](void* p) {
            auto* t = static_cast<RawTracks*>(p);
            return MSR_Get_RawRead_Data(t->r[0], t->r[1], t->r[2]);
        };
        if (!wait(poll, &out, r, f))
            return false;
        if (r != MSR_OK) {
            f = device_failure("reading the card (raw)" + on(), r);
            return false;
        }
        return true;
    }

    bool wait_status(const std::string& what, Failure& f) {
        int r = 0;
        if (!wait([](void*) { return MSR_Get_Write_Erase_Status(); }, nullptr, r, f))
            return false;
        if (r != MSR_OK) {
            f = device_failure(what + on(), r);
            return false;
        }
        return true;
    }

    static json raw_entry(int track, const unsigned char* raw) {
        const Format fm = iso_format(track);
        char text[MSR_DECODED_TEXT_SIZE] = {0};
        const int result = MSR_DecodeTrack(text, raw, fm.width, fm.parity, fm.start, fm.end);
        const std::string t = result >= 2 ? std::string(text) : std::string();
        json e = {{"track", track},       {"text", bytes_to_utf8(t)},
                  {"blank", raw[0] == 0}, {"raw", to_hex(raw + 1, raw[0], "")},
                  {"raw_bytes", raw[0]},  {"decode_result", result}};
        e["iso"] = iso_fields(track, t, result >= 2 ? json(true) : json(nullptr));
        return e;
    }

    json do_info() {
        Failure f;
        if (!ensure_open(f))
            return failure_doc("info", f);
        unsigned char model = 0;
        unsigned char firmware[MSR_FIRMWARE_BUFFER_SIZE] = {0};
        unsigned char co = 0;
        int lz13 = 0, lz2 = 0;
        char version[MSR_VERSION_BUFFER_SIZE] = {0};
        MSR_GetDLL_Ver(version);
        int r = MSR_Get_Device_Model(&model);
        if (r != MSR_OK)
            return failure_doc("info", device_failure("no answer from the device" + on(), r));
        r = MSR_Get_Firmware_Version(firmware);
        if (r != MSR_OK)
            return failure_doc("info", device_failure("reading the firmware version" + on(), r));
        r = MSR_Get_CoStatus(&co);
        if (r != MSR_OK)
            return failure_doc("info", device_failure("reading the coercivity" + on(), r));
        r = MSR_Check_Leading_Zero(&lz13, &lz2);
        if (r != MSR_OK)
            return failure_doc("info", device_failure("reading the leading zeros" + on(), r));
        return {{"ok", true},
                {"command", "info"},
                {"port", port_name()},
                {"library", version},
                {"model", bytes_to_utf8(std::string(1, static_cast<char>(model)))},
                {"firmware", bytes_to_utf8(reinterpret_cast<const char*>(firmware))},
                {"coercivity", co == 'H'   ? "high"
                               : co == 'L' ? "low"
                                           : "unknown"},
                {"leading_zero", {{"track13", lz13}, {"track2", lz2}}}};
    }

    json do_read(const json& req) {
        Failure f;
        if (!ensure_open(f))
            return failure_doc("read", f);
        json tracks = json::array();
        if (req.value("raw", false)) {
            RawTracks raw;
            if (!read_raw(raw, f))
                return failure_doc("read", f);
            for (int i = 0; i < 3; ++i)
                tracks.push_back(raw_entry(i + 1, raw.r[i]));
        } else {
            TextTracks text;
            if (!read_text(text, f))
                return failure_doc("read", f);
            for (int i = 0; i < 3; ++i) {
                const std::string t = text.t[i];
                tracks.push_back({{"track", i + 1},
                                  {"text", bytes_to_utf8(t)},
                                  {"blank", t.empty()},
                                  {"iso", iso_fields(i + 1, t, nullptr)}});
            }
        }
        return {{"ok", true}, {"command", "read"}, {"port", port_name()}, {"tracks", tracks}};
    }

    // The three texts of a request's "tracks", checked and with sentinels.
    bool texts_of(const json& req, std::string out[3], Failure& f) {
        const json t = req.value("tracks", json::array());
        if (!t.is_array() || t.size() > 3) {
            f = usage_failure("tracks: up to three track texts");
            return false;
        }
        for (size_t i = 0; i < 3; ++i) {
            out[i].clear();
            if (i >= t.size() || t[i].is_null())
                continue;
            std::string bytes, why;
            if (!t[i].is_string() || !utf8_to_bytes(t[i].get<std::string>(), bytes)) {
                f = usage_failure("track " + std::to_string(i + 1) + ": not a track text");
                return false;
            }
            if (!track_text_for_write(static_cast<int>(i + 1), bytes, out[i], why)) {
                f = usage_failure("track " + std::to_string(i + 1) + ": " + why);
                return false;
            }
        }
        return true;
    }

    json verify_texts(const std::string& command, const std::string expected[3], bool erased,
                      Failure& f, bool& ok) {
        ok = false;
        TextTracks back;
        if (!read_text(back, f))
            return nullptr;
        json mismatches = json::array();
        for (int i = 0; i < 3; ++i) {
            if (!erased && expected[i].empty())
                continue;
            if (expected[i] != back.t[i])
                mismatches.push_back({{"track", i + 1},
                                      {"expected", bytes_to_utf8(expected[i])},
                                      {"read", bytes_to_utf8(back.t[i])}});
        }
        if (!mismatches.empty()) {
            f.kind = "verify";
            f.exit_code = 4;
            f.has_code = false;
            std::string which;
            for (const json& m : mismatches)
                which += (which.empty() ? "" : ", ") + std::to_string(m["track"].get<int>());
            f.message = "the card does not read back as " +
                        std::string(command == "erase" ? "erased" : "written") + " (track " +
                        which + ")";
            f.extra = {{"mismatches", mismatches}};
            return nullptr;
        }
        ok = true;
        return nullptr;
    }

    json do_write(const json& req) {
        Failure f;
        std::string texts[3];
        if (!texts_of(req, texts, f))
            return failure_doc("write", f);
        if (!ensure_open(f))
            return failure_doc("write", f);
        int r = MSR_Write(texts[0].c_str(), texts[1].c_str(), texts[2].c_str());
        if (r != MSR_OK)
            return failure_doc("write", device_failure("starting the write" + on(), r));
        if (!wait_status("writing the card", f))
            return failure_doc("write", f);
        const bool verify = req.value("verify", false);
        if (verify) {
            bool ok = false;
            verify_texts("write", texts, false, f, ok);
            if (!ok)
                return failure_doc("write", f);
        }
        json tracks = json::array();
        for (int i = 0; i < 3; ++i)
            tracks.push_back(
                {{"track", i + 1}, {"text", bytes_to_utf8(texts[i])}, {"blank", texts[i].empty()}});
        return {{"ok", true},
                {"command", "write"},
                {"port", port_name()},
                {"verified", verify},
                {"tracks", tracks}};
    }

    json do_erase(const json& req) {
        Failure f;
        const json t = req.value("tracks", json::array({1, 2, 3}));
        int mask = 0;
        if (!t.is_array() || t.empty())
            return failure_doc("erase", usage_failure("tracks: choose at least one of 1, 2, 3"));
        for (const json& n : t) {
            if (!n.is_number_integer() || n.get<int>() < 1 || n.get<int>() > 3)
                return failure_doc("erase", usage_failure("tracks: 1, 2 or 3"));
            mask |= 1 << (n.get<int>() - 1);
        }
        if (!ensure_open(f))
            return failure_doc("erase", f);
        int r = MSR_Erase(mask);
        if (r != MSR_OK)
            return failure_doc("erase", device_failure("starting the erase" + on(), r));
        if (!wait_status("erasing the card", f))
            return failure_doc("erase", f);
        const bool verify = req.value("verify", false);
        if (verify) {
            TextTracks back;
            if (!read_text(back, f))
                return failure_doc("erase", f);
            json mismatches = json::array();
            for (int i = 0; i < 3; ++i)
                if ((mask & (1 << i)) && back.t[i][0] != 0)
                    mismatches.push_back(
                        {{"track", i + 1}, {"expected", ""}, {"read", bytes_to_utf8(back.t[i])}});
            if (!mismatches.empty()) {
                f.kind = "verify";
                f.exit_code = 4;
                f.message = "the card does not read back as erased";
                f.extra = {{"mismatches", mismatches}};
                return failure_doc("erase", f);
            }
        }
        json tracks = json::array();
        for (int i = 0; i < 3; ++i)
            if (mask & (1 << i))
                tracks.push_back(i + 1);
        return {{"ok", true},
                {"command", "erase"},
                {"port", port_name()},
                {"verified", verify},
                {"tracks", tracks}};
    }

    json do_set(const json& req) {
        Failure f;
        const std::string setting = req.value("setting", "");
        const json value = req.contains("value") ? req["value"] : json(nullptr);
        auto byte_ok = [](const json& v, int lo, int hi) {
            return v.is_number_integer() && v.get<int>() >= lo && v.get<int>() <= hi;
        };
        int r = MSR_OK;
        if (setting == "coercivity" && (value == "high" || value == "low")) {
            if (!ensure_open(f))
                return failure_doc("set", f);
            r = value == "high" ? MSR_Set_HiCo() : MSR_Set_LoCo();
        } else if (setting == "bpi" && (value == 75 || value == 210)) {
            if (!ensure_open(f))
                return failure_doc("set", f);
            r = MSR_Select_BPI(value.get<int>());
        } else if (setting == "bpc" && value.is_array() && value.size() == 3 &&
                   byte_ok(value[0], 4, 8) && byte_ok(value[1], 4, 8) && byte_ok(value[2], 4, 8)) {
            if (!ensure_open(f))
                return failure_doc("set", f);
            r = MSR_Set_BPC(value[0].get<int>(), value[1].get<int>(), value[2].get<int>());
        } else if (setting == "leading-zero" && value.is_object() &&
                   byte_ok(value.value("track13", json(-1)), 0, 255) &&
                   byte_ok(value.value("track2", json(-1)), 0, 255)) {
            if (!ensure_open(f))
                return failure_doc("set", f);
            r = MSR_Set_Leading_Zero(value["track13"].get<int>(), value["track2"].get<int>());
        } else {
            return failure_doc(
                "set", usage_failure("settings: coercivity high|low, bpi 75|210, bpc [T1, T2, T3] "
                                     "(4 to 8 bits), leading-zero {track13, track2} (0 to 255)"));
        }
        if (r != MSR_OK)
            return failure_doc("set", device_failure("setting " + setting + on(), r));
        return {{"ok", true}, {"command", "set"}, {"setting", setting}, {"value", value}};
    }

    json do_dump() {
        Failure f;
        if (!ensure_open(f))
            return failure_doc("dump", f);
        TextTracks text;
        RawTracks raw;
        if (!read_text(text, f) || !read_raw(raw, f))
            return failure_doc("dump", f);
        unsigned char co = 0;
        image::CardImage card;
        if (MSR_Get_CoStatus(&co) == MSR_OK)
            card.coercivity = co == 'H'   ? image::Coercivity::high
                              : co == 'L' ? image::Coercivity::low
                                          : image::Coercivity::unspecified;
        for (int i = 0; i < 3; ++i) {
            image::Track& t = card.tracks[i];
            t.has_text = text.t[i][0] != 0;
            t.text = text.t[i];
            t.has_raw = raw.r[i][0] != 0;
            t.raw.assign(raw.r[i] + 1, raw.r[i] + 1 + raw.r[i][0]);
        }
        return {{"ok", true},
                {"command", "dump"},
                {"file", nullptr},
                {"image", json::parse(image::to_json(card))}};
    }

    // Writes a card image: raw bits where it has them (every track then goes
    // raw, text tracks encoded in their format), else the texts.
    json do_restore(const json& req) {
        Failure f;
        const bool verify = req.value("verify", false);
        const std::string source = req.value("file", std::string("uploaded card image"));
        const json text_value = req.value("text", json(nullptr));
        if (!text_value.is_string())
            return failure_doc("restore", usage_failure("no card image was sent"));
        image::CardImage card;
        std::string error;
        if (!image::parse(text_value.get<std::string>(), card, error, source))
            return failure_doc("restore", usage_failure(error));
        bool any_raw = false;
        std::string texts[3];
        for (int i = 0; i < 3; ++i) {
            const image::Track& t = card.tracks[i];
            any_raw = any_raw || t.has_raw || card.format_of(i) != image::iso_format(i + 1);
            if (t.has_text)
                texts[i] = image::with_sentinels(card.format_of(i), t.text);
        }
        if (!ensure_open(f))
            return failure_doc("restore", f);
        if (card.coercivity != image::Coercivity::unspecified) {
            const int r =
                card.coercivity == image::Coercivity::high ? MSR_Set_HiCo() : MSR_Set_LoCo();
            if (r != MSR_OK)
                return failure_doc("restore", device_failure("setting the coercivity" + on(), r));
        }
        int r;
        if (any_raw) {
            // Raw writes take bits least significant first; images hold them
            // in read order.
            unsigned char buf[3][MSR_RAW_TRACK_SIZE] = {};
            for (int i = 0; i < 3; ++i) {
                const image::Track& t = card.tracks[i];
                const image::Format fm = card.format_of(i);
                if (t.has_raw) {
                    buf[i][0] = static_cast<unsigned char>(t.raw.size());
                    for (size_t k = 0; k < t.raw.size(); ++k) {
                        unsigned char rev = 0;
                        for (int bit = 0; bit < 8; ++bit)
                            rev = static_cast<unsigned char>(
                                rev | (((t.raw[k] >> bit) & 1) << (7 - bit)));
                        buf[i][1 + k] = rev;
                    }
                } else if (t.has_text) {
                    const std::string data = image::without_sentinels(fm, t.text);
                    MSR_EncodeTrack(data.c_str(), buf[i], fm.width, fm.parity, fm.start_sentinel,
                                    fm.end_sentinel);
                }
            }
            r = MSR_Raw_Write(buf[0], buf[1], buf[2]);
        } else {
            r = MSR_Write(texts[0].c_str(), texts[1].c_str(), texts[2].c_str());
        }
        if (r != MSR_OK)
            return failure_doc("restore", device_failure("starting the write" + on(), r));
        if (!wait_status("writing the card", f))
            return failure_doc("restore", f);
        if (verify) {
            // What a text read gives back: the text, or for raw bits what
            // they decode to in the track's ISO format.
            std::string expected[3];
            for (int i = 0; i < 3; ++i) {
                const image::Track& t = card.tracks[i];
                expected[i] = texts[i];
                if (t.has_raw) {
                    unsigned char b[MSR_RAW_TRACK_SIZE] = {0};
                    b[0] = static_cast<unsigned char>(t.raw.size());
                    std::memcpy(b + 1, t.raw.data(), t.raw.size());
                    const Format fm = iso_format(i + 1);
                    char decoded[MSR_DECODED_TEXT_SIZE] = {0};
                    const int res =
                        MSR_DecodeTrack(decoded, b, fm.width, fm.parity, fm.start, fm.end);
                    expected[i] = res >= 2 ? decoded : "";
                }
            }
            bool ok = false;
            verify_texts("restore", expected, false, f, ok);
            if (!ok)
                return failure_doc("restore", f);
        }
        json out = json::array();
        for (int i = 0; i < 3; ++i)
            out.push_back({{"track", i + 1},
                           {"text", bytes_to_utf8(expected_text(card, i))},
                           {"blank", card.tracks[i].blank()}});
        return {{"ok", true},
                {"command", "restore"},
                {"port", port_name()},
                {"verified", verify},
                {"tracks", out}};
    }

    static std::string expected_text(const image::CardImage& card, int i) {
        const image::Track& t = card.tracks[i];
        return t.has_text ? image::with_sentinels(card.format_of(i), t.text) : std::string();
    }

    json do_connect(const json& req) {
        Failure f;
        const json p = req.value("port", json(config.port));
        if (!p.is_string() || p.get<std::string>().size() > 255)
            return failure_doc("info", usage_failure("port: a port name"));
        config.port = p.get<std::string>();
        if (!open(config.port, f))
            return failure_doc("info", f);
        return do_info();
    }

    json do_list() {
        std::vector<tolvex_device_info> found(16);
        int n = tolvex_list_devices(found.data(), static_cast<int>(found.size()));
        if (n > static_cast<int>(found.size())) {
            found.resize(static_cast<size_t>(n));
            n = tolvex_list_devices(found.data(), n);
        }
        json devices = json::array();
        for (int i = 0; i < n && i < static_cast<int>(found.size()); ++i) {
            const tolvex_device_info& d = found[static_cast<size_t>(i)];
            auto id = [](int v) { return v < 0 ? json(nullptr) : json(v); };
            devices.push_back({{"kind", d.kind == TOLVEX_DEVICE_HID ? "hid" : "serial"},
                               {"name", bytes_to_utf8(d.name)},
                               {"path", bytes_to_utf8(d.path)},
                               {"description", bytes_to_utf8(d.description)},
                               {"hardware_id", bytes_to_utf8(d.hardware_id)},
                               {"serial_number", bytes_to_utf8(d.serial_number)},
                               {"vendor_id", id(d.vendor_id)},
                               {"product_id", id(d.product_id)}});
        }
        return {{"ok", true}, {"command", "list"}, {"devices", devices}};
    }
};

DeviceService::DeviceService(DeviceConfig config) : impl_(new Impl) {
    impl_->config = config;
}

DeviceService::~DeviceService() {
    MSR_ExitComm();
    delete impl_;
}

std::string DeviceService::port() const {
    return impl_->port_name();
}

void DeviceService::cancel() {
    impl_->cancel.store(true);
}

ActionResult DeviceService::start() {
    std::lock_guard<std::mutex> lock(impl_->busy);
    impl_->cancel.store(false);
    Failure f;
    if (!impl_->open(impl_->config.port, f))
        return {200, failure_doc("info", f).dump()};
    return {200, impl_->do_info().dump()};
}

ActionResult DeviceService::run(const std::string& action, const std::string& body) {
    static const char* const known[] = {"info",  "list", "connect", "read",   "write",
                                        "erase", "set",  "dump",    "restore"};
    bool found = false;
    for (const char* k : known)
        found = found || action == k;
    if (!found)
        return {404, json({{"ok", false},
                           {"command", action},
                           {"error", {{"kind", "usage"}, {"message", "there is no such action"}}}})
                         .dump()};
    json req;
    try {
        req = body.empty() ? json::object() : json::parse(body);
    } catch (const json::exception&) {
        return {400, failure_doc(action, usage_failure("the request body is not JSON")).dump()};
    }
    if (!req.is_object())
        return {400,
                failure_doc(action, usage_failure("the request body is not a JSON object")).dump()};

    std::unique_lock<std::mutex> lock(impl_->busy, std::try_to_lock);
    if (!lock.owns_lock()) {
        Failure f;
        f.kind = "busy";
        f.exit_code = 1;
        f.message = "the device is busy with another action; wait for it or cancel it";
        return {409, failure_doc(action, f).dump()};
    }
    impl_->cancel.store(false);
    json doc;
    try {
        if (action == "info")
            doc = impl_->do_info();
        else if (action == "list")
            doc = impl_->do_list();
        else if (action == "connect")
            doc = impl_->do_connect(req);
        else if (action == "read")
            doc = impl_->do_read(req);
        else if (action == "write")
            doc = impl_->do_write(req);
        else if (action == "erase")
            doc = impl_->do_erase(req);
        else if (action == "set")
            doc = impl_->do_set(req);
        else if (action == "dump")
            doc = impl_->do_dump();
        else
            doc = impl_->do_restore(req);
    } catch (const json::exception&) {
        // A value of the wrong type in the request (e.g. "verify": "yes").
        return {
            400,
            failure_doc(action, usage_failure("a value in the request has the wrong type")).dump()};
    }
    return {200, doc.dump()};
}

} // namespace tolvex::serve
