#include "cli/json_out.h"

#include "cli/words.h"

#include "card/format_detect.h"

namespace tolvex::cli {

std::string json_text(const std::string& bytes) {
    return image::bytes_to_utf8(bytes);
}

std::string dump(const Json& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json iso_json(const std::optional<IsoFields>& f) {
    if (!f)
        return nullptr;
    Json j;
    j["layout"] = f->layout;
    if (f->format_code)
        j["format_code"] = *f->format_code;
    j["pan"] = f->pan;
    j["pan_length"] = f->pan_length;
    if (f->layout == "track1-b")
        j["name"] = json_text(f->name.value_or(""));
    if (f->layout != "track3") {
        j["expiry"] = f->expiry ? Json(*f->expiry) : Json(nullptr);
        j["service_code"] = f->service_code ? Json(*f->service_code) : Json(nullptr);
    }
    j["discretionary"] = json_text(f->discretionary);
    j["luhn_ok"] = f->luhn_ok;
    j["lrc_ok"] = f->lrc_ok ? Json(*f->lrc_ok) : Json(nullptr);
    return j;
}

Json aamva_json(const std::optional<card::AamvaFields>& f) {
    if (!f)
        return nullptr;
    Json j;
    j["layout"] = f->layout;
    for (const card::AamvaField& field : f->fields)
        j[field.name] = json_text(field.value);
    return j;
}

Json detected_json(const DetectedTrack& d, const std::string& text) {
    static const char* const parities[] = {"none", "odd", "even"};
    Json j;
    j["found"] = d.found;
    j["clean"] = d.clean();
    j["width"] = d.format.width;
    j["parity"] = parities[d.format.parity >= 0 && d.format.parity <= 2 ? d.format.parity : 0];
    j["start_sentinel"] = d.format.start_sentinel;
    j["end_sentinel"] = d.format.end_sentinel;
    j["direction"] = d.backward ? "backward" : "forward";
    j["start_bit"] = d.start_bit;
    j["score"] = d.score;
    j["threshold"] = card::detect_threshold;
    j["lrc_ok"] = (d.passed & card::check_lrc) != 0;
    j["parity_errors"] = d.parity_errors;
    j["description"] = d.description;
    j["text"] = json_text(text);
    return j;
}

Json track_json(const TrackRead& t, bool iso, bool show_pan) {
    const card::TrackView& v = t.view;
    Json j;
    j["track"] = t.track;
    // With the fields shown, the account number is masked in the text too.
    const bool mask = iso && !show_pan;
    j["text"] = json_text(mask ? v.text_masked_card : v.text);
    j["blank"] = t.blank;
    if (t.has_raw) {
        j["raw"] = mask ? v.raw_masked : image::to_hex(t.raw);
        j["raw_bytes"] = t.raw.size();
        j["decode_result"] = t.decode_result;
        if (t.decode_result <= 0 && !t.blank)
            j["detected"] = v.detected ? detected_json(*v.detected, mask ? v.detected_text_masked
                                                                         : v.detected->text)
                                       : Json(nullptr);
    }
    if (iso) {
        j["iso"] = iso_json(show_pan ? v.iso : v.iso_masked);
        j["aamva"] = aamva_json(show_pan ? v.aamva : v.aamva_masked);
    }
    return j;
}

Json read_json(const std::string& command, const std::string& port, const CardRead& read, bool iso,
               bool show_pan) {
    Json j;
    j["ok"] = true;
    j["command"] = command;
    j["port"] = port;
    j["tracks"] = Json::array();
    for (const TrackRead& t : read.tracks)
        j["tracks"].push_back(track_json(t, iso, show_pan));
    return j;
}

Json info_json(const std::string& port, const Info& info) {
    Json j;
    j["ok"] = true;
    j["command"] = "info";
    j["port"] = port;
    j["library"] = info.library;
    j["library_version"] = info.library_version;
    j["model"] = json_text(info.model);
    j["firmware"] = json_text(info.firmware);
    j["coercivity"] = info.coercivity;
    j["leading_zero"] = {{"track13", info.leading_zero_13}, {"track2", info.leading_zero_2}};
    return j;
}

Json device_json(const Candidate& c) {
    const tolvex_device_info& d = c.info;
    Json j;
    j["kind"] = d.kind == TOLVEX_DEVICE_HID ? "hid" : "serial";
    j["name"] = json_text(d.name);
    j["id"] = json_text(c.id);
    j["path"] = json_text(d.path);
    j["description"] = json_text(d.description);
    j["hardware_id"] = json_text(d.hardware_id);
    j["serial_number"] = json_text(d.serial_number);
    j["vendor_id"] = d.vendor_id >= 0 ? Json(d.vendor_id) : Json(nullptr);
    j["product_id"] = d.product_id >= 0 ? Json(d.product_id) : Json(nullptr);
    if (c.probed) {
        j["answers"] = c.answers;
        if (c.answers) {
            j["model"] = json_text(c.model);
            j["firmware"] = json_text(c.firmware);
        } else {
            j["problem"] = json_text(c.problem);
        }
    }
    return j;
}

Json list_json(const std::vector<Candidate>& devices) {
    Json j;
    j["ok"] = true;
    j["command"] = "list";
    j["devices"] = Json::array();
    for (const Candidate& c : devices)
        j["devices"].push_back(device_json(c));
    return j;
}

Json mismatches_json(const std::vector<Mismatch>& m) {
    Json a = Json::array();
    for (const Mismatch& x : m)
        a.push_back(
            {{"track", x.track}, {"expected", json_text(x.expected)}, {"read", json_text(x.read)}});
    return a;
}

Error masked_error(const Error& e) {
    if (e.mismatches.empty())
        return e;
    std::vector<Mismatch> masked = e.mismatches;
    for (Mismatch& m : masked) {
        m.expected = m.expected_masked;
        m.read = m.read_masked;
    }
    Error out = e;
    static_cast<std::runtime_error&>(out) = std::runtime_error(verify_message(masked));
    out.mismatches = masked;
    return out;
}

Json error_json(const std::string& command, const Error& e) {
    Json j;
    j["ok"] = false;
    j["command"] = command;
    j["exit_code"] = static_cast<int>(e.kind);
    Json err;
    err["kind"] = kind_name(e.kind);
    err["code"] = e.code ? Json(*e.code) : Json(nullptr);
    err["name"] = e.code ? Json(result_name(*e.code)) : Json(nullptr);
    err["message"] = json_text(e.what());
    if (e.os_error) {
        err["os_error"] = *e.os_error;
        err["os_message"] = json_text(e.os_message);
    }
    if (!e.hint.empty())
        err["hint"] = e.hint;
    j["error"] = err;
    if (!e.mismatches.empty())
        j["mismatches"] = mismatches_json(e.mismatches);
    return j;
}

} // namespace tolvex::cli
