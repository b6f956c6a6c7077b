#include "card/iso.h"

#include "card/aamva.h"

namespace tolvex::card {

namespace {

bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Takes `n` digits from the front of `rest`, or the separator that stands
// for a field left out (the end of the text leaves out the fields that
// remain); false when neither is there.
bool take_field(std::string& rest, size_t n, char separator, std::optional<std::string>& out) {
    if (rest.empty()) {
        out.reset();
        return true;
    }
    if (rest[0] == separator) {
        rest.erase(0, 1);
        out.reset();
        return true;
    }
    if (rest.size() < n || !all_digits(rest.substr(0, n)))
        return false;
    out = rest.substr(0, n);
    rest.erase(0, n);
    return true;
}

// PAN, then the separator; the rest of the text after it in `rest`.
bool take_pan(std::string& body, char separator, std::string& pan) {
    const size_t sep = body.find(separator);
    if (sep == std::string::npos || sep == 0 || sep > 19 || !all_digits(body.substr(0, sep)))
        return false;
    pan = body.substr(0, sep);
    body.erase(0, sep + 1);
    return true;
}

void set_pan(IsoFields& f, const std::string& pan, bool show_pan) {
    f.pan_length = static_cast<int>(pan.size());
    f.luhn_ok = luhn_ok(pan);
    f.pan = show_pan ? pan : mask_pan(pan);
}

} // namespace

bool luhn_ok(const std::string& digits) {
    if (!all_digits(digits))
        return false;
    int sum = 0;
    bool twice = false;
    for (size_t i = digits.size(); i-- > 0;) {
        int d = digits[i] - '0';
        if (twice && (d *= 2) > 9)
            d -= 9;
        sum += d;
        twice = !twice;
    }
    return sum % 10 == 0;
}

std::string masked_text(int track, const std::string& text) {
    // A licence's track 2 is in the shape of a financial one too: its own
    // layout masks the licence number and the date of birth.
    if (parse_aamva(track, text, true))
        return aamva_masked_text(track, text);
    const std::optional<IsoFields> clear = parse_iso(track, text, true);
    if (!clear)
        return text;
    std::string out = text;
    const size_t at = out.find(clear->pan);
    if (at != std::string::npos)
        out.replace(at, clear->pan.size(), mask_pan(clear->pan));
    return out;
}

std::string mask_pan(const std::string& pan) {
    const size_t n = pan.size();
    if (n > 10)
        return pan.substr(0, 6) + std::string(n - 10, '*') + pan.substr(n - 4);
    if (n > 4)
        return std::string(n - 4, '*') + pan.substr(n - 4);
    return std::string(n, '*');
}

std::optional<IsoFields> parse_iso(int track, const std::string& text, bool show_pan) {
    if (text.size() < 3 || text.back() != '?')
        return std::nullopt;
    IsoFields f;
    std::string pan;
    if (track == 1) {
        if (text.compare(0, 2, "%B") != 0)
            return std::nullopt;
        std::string body = text.substr(2, text.size() - 3);
        if (!take_pan(body, '^', pan))
            return std::nullopt;
        const size_t sep = body.find('^');
        if (sep == std::string::npos || sep > 26)
            return std::nullopt;
        f.name = body.substr(0, sep);
        body.erase(0, sep + 1);
        if (!take_field(body, 4, '^', f.expiry) || !take_field(body, 3, '^', f.service_code))
            return std::nullopt;
        f.layout = "track1-b";
        f.discretionary = body;
        set_pan(f, pan, show_pan);
        return f;
    }
    if (text[0] != ';')
        return std::nullopt;
    std::string body = text.substr(1, text.size() - 2);
    std::string rest = body;
    if (take_pan(rest, '=', pan) && take_field(rest, 4, '=', f.expiry) &&
        take_field(rest, 3, '=', f.service_code)) {
        f.layout = "track2";
        f.discretionary = rest;
        set_pan(f, pan, show_pan);
        return f;
    }
    f.expiry.reset();
    f.service_code.reset();
    if (track == 3 && body.size() > 2 && all_digits(body.substr(0, 2))) {
        rest = body.substr(2);
        if (take_pan(rest, '=', pan)) {
            f.layout = "track3";
            f.format_code = body.substr(0, 2);
            f.discretionary = rest;
            set_pan(f, pan, show_pan);
            return f;
        }
    }
    return std::nullopt;
}

} // namespace tolvex::card
