#include "card/aamva.h"

#include "card/iso.h"

#include <algorithm>
#include <cstring>

namespace tolvex::card {

namespace {

std::optional<AamvaFields> parse_layout(int track, const std::string& text, bool show_private);

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool is_capital(char c) {
    return c >= 'A' && c <= 'Z';
}

// A field of at most `max` characters ended by `separator`, or exactly
// `max` characters without it (a field that fills its length). Takes it
// from the front of `rest`; false when neither fits.
bool take_variable(std::string& rest, size_t max, char separator, std::string& out) {
    const size_t sep = rest.find(separator);
    if (sep != std::string::npos && sep <= max) {
        out = rest.substr(0, sep);
        rest.erase(0, sep + 1);
        return true;
    }
    if (rest.size() < max)
        return false;
    out = rest.substr(0, max);
    rest.erase(0, max);
    return true;
}

// CCYYMMDD with a month 01 to 12 and a day 01 to 31.
bool plausible_date(const std::string& d) {
    if (d.size() != 8 || !all_digits(d))
        return false;
    const int month = std::stoi(d.substr(4, 2));
    const int day = std::stoi(d.substr(6, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

struct Track2 {
    std::string iin, id, expiry, birth, overflow;
};

// ";" IIN ID "=" YYMM CCYYMMDD (OVERFLOW | "=") "?"
std::optional<Track2> split_track2(const std::string& text) {
    if (text.size() < 3 || text.front() != ';' || text.back() != '?')
        return std::nullopt;
    const std::string body = text.substr(1, text.size() - 2);
    const size_t sep = body.find('=');
    if (sep == std::string::npos || sep < 7 || sep > 6 + 13 || !all_digits(body.substr(0, sep)))
        return std::nullopt;
    Track2 t;
    t.iin = body.substr(0, 6);
    if (!licence_issuer(t.iin))
        return std::nullopt;
    t.id = body.substr(6, sep - 6);
    std::string rest = body.substr(sep + 1);
    if (rest.size() < 12 || !all_digits(rest.substr(0, 12)))
        return std::nullopt;
    t.expiry = rest.substr(0, 4);
    t.birth = rest.substr(4, 8);
    if (!plausible_date(t.birth))
        return std::nullopt;
    rest.erase(0, 12);
    if (rest == "=" || rest.empty())
        return t;
    if (rest.size() > 5 || !all_digits(rest))
        return std::nullopt;
    t.overflow = rest;
    return t;
}

struct Fixed {
    const char* name;
    size_t width;
    bool masked;
};

// Track 3's fields in order.
constexpr Fixed track3_fields[] = {
    {"template_version", 1, false},
    {"security_version", 1, false},
    {"postal_code", 11, false},
    {"class", 2, false},
    {"restrictions", 10, false},
    {"endorsements", 4, false},
    {"sex", 1, false},
    {"height", 3, false},
    {"weight", 3, false},
    {"hair_colour", 3, false},
    {"eye_colour", 3, false},
    {"id_number", 10, true},
    {"reserved", 16, false},
    {"error_correction", 6, false},
    {"security", 5, false},
};

// Through the sex field: what a track 3 must hold to be read as one.
constexpr size_t track3_least = 1 + 1 + 11 + 2 + 10 + 4 + 1;
constexpr size_t track3_most = 79;

std::optional<AamvaFields> parse_track1(const std::string& text) {
    if (text.size() < 5 || text.size() > 82 || text.front() != '%' || text.back() != '?' ||
        !is_capital(text[1]) || !is_capital(text[2]))
        return std::nullopt;
    std::string rest = text.substr(3, text.size() - 4);
    std::string city, name, address;
    if (!take_variable(rest, 13, '^', city) || !take_variable(rest, 35, '^', name))
        return std::nullopt;
    // The address runs to its "^", the last character, or to the end.
    const size_t sep = rest.find('^');
    if (sep != std::string::npos && sep + 1 != rest.size())
        return std::nullopt;
    address = rest.substr(0, sep);
    AamvaFields f;
    f.layout = "aamva-track1";
    f.fields = {{"state", text.substr(1, 2)}, {"city", city}, {"name", name}, {"address", address}};
    return f;
}

// A licence's numbers and date of birth are masked whole: unlike an account
// number, no part of them is needed to tell one card from another, and the
// day and month of a birth date are the private part. Spaces (a
// fixed-width field's padding) and the length stay.
std::string masked_field(const std::string& value) {
    std::string out = value;
    for (char& c : out)
        if (c != ' ')
            c = '*';
    return out;
}

std::string right_trimmed(const std::string& s) {
    const size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

std::optional<AamvaFields> parse_track3(const std::string& text, bool show_private) {
    if (text.size() < track3_least + 2 || text.size() > track3_most + 2 || text.front() != '%' ||
        text.back() != '?')
        return std::nullopt;
    const std::string body = text.substr(1, text.size() - 2);
    AamvaFields f;
    f.layout = "aamva-track3";
    size_t at = 0;
    for (const Fixed& field : track3_fields) {
        if (at >= body.size())
            break;
        const std::string value = body.substr(at, field.width);
        at += field.width;
        // Fields are padded with spaces to their width.
        f.fields.push_back(
            {field.name,
             right_trimmed(field.masked && !show_private ? masked_field(value) : value)});
    }
    const std::string* sex = f.get("sex");
    if (sex == nullptr || sex->size() > 1 || std::strchr("12MFX", (*sex + " ")[0]) == nullptr)
        return std::nullopt;
    return f;
}

} // namespace

const std::string* AamvaFields::get(const char* name) const {
    for (const AamvaField& f : fields)
        if (std::strcmp(f.name, name) == 0)
            return &f.value;
    return nullptr;
}

std::optional<AamvaFields> parse_aamva(int track, const std::string& text, bool show_private) {
    std::optional<AamvaFields> f = parse_layout(track, text, show_private);
    // An account number in any other field (a name, an address) is masked
    // there too.
    if (f && !show_private)
        for (AamvaField& field : f->fields)
            field.value = masked_by_content(field.value);
    return f;
}

namespace {

std::optional<AamvaFields> parse_layout(int track, const std::string& text, bool show_private) {
    if (track == 1)
        return parse_track1(text);
    if (track == 3)
        return parse_track3(text, show_private);
    if (track != 2)
        return std::nullopt;
    const std::optional<Track2> t = split_track2(text);
    if (!t)
        return std::nullopt;
    const std::string licence = t->id + t->overflow;
    AamvaFields f;
    f.layout = "aamva-track2";
    f.fields = {{"issuer_number", t->iin},
                {"licence_number", show_private ? licence : masked_field(licence)},
                {"expiry", t->expiry},
                {"date_of_birth", show_private ? t->birth : masked_field(t->birth)}};
    return f;
}

} // namespace

std::string aamva_masked_text(int track, const std::string& text) {
    if (track == 3) {
        if (!parse_aamva(3, text, true))
            return text;
        // The masked fields in their places: "%" and the fields before them.
        std::string out = text;
        size_t at = 1;
        for (const Fixed& field : track3_fields) {
            if (field.masked && at < out.size() - 1) {
                const size_t n = std::min(field.width, out.size() - 1 - at);
                out.replace(at, n, masked_field(out.substr(at, n)));
            }
            at += field.width;
        }
        return out;
    }
    if (track != 2)
        return text;
    const std::optional<Track2> t = split_track2(text);
    if (!t) {
        // A licence issuer's track that is not quite in the layout (a date
        // of birth that is no date, a number too long): every digit after
        // the issuer's number could be the licence number or the date.
        if (text.size() > 7 && text[0] == ';' && licence_issuer(text.substr(1, 6))) {
            std::string out = text;
            for (size_t i = 7; i < out.size(); ++i)
                if (out[i] >= '0' && out[i] <= '9')
                    out[i] = '*';
            return out;
        }
        return text;
    }
    // ";" IIN ID "=" YYMM CCYYMMDD OVERFLOW "?": the ID, the date of birth
    // and the overflow masked.
    std::string out = ";" + t->iin + masked_field(t->id) + "=" + t->expiry +
                      masked_field(t->birth) + masked_field(t->overflow);
    return out + text.substr(out.size());
}

bool licence_issuer(const std::string& digits) {
    return digits.size() >= 6 && digits.find_first_not_of("0123456789") >= 6 &&
           (digits.compare(0, 3, "636") == 0 || digits.compare(0, 3, "604") == 0);
}

} // namespace tolvex::card
