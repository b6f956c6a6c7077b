#include "card/iso.h"

#include "card/aamva.h"

#include <algorithm>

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
    f.pan = pan;
    if (show_pan)
        return;
    if (licence_issuer(pan)) // a licence number after its issuer's: masked whole
        std::fill(f.pan.begin() + 6, f.pan.end(), '*');
    else
        f.pan = mask_pan(pan);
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

std::vector<DigitRun> account_number_runs(const std::string& text) {
    std::vector<DigitRun> runs;
    for (size_t at = 0; at < text.size();) {
        if (text[at] < '0' || text[at] > '9') {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        const std::string digits = text.substr(at, end - at);
        // A run of zeros passes the check too: it is a blank stretch of
        // bits, not a number.
        if (digits.size() >= 13 && digits.size() <= 19 && luhn_ok(digits) &&
            digits.find_first_not_of('0') != std::string::npos)
            runs.push_back({at, end - at});
        at = end;
    }
    return runs;
}

std::string masked_by_content(const std::string& text, const std::string& masked) {
    std::string out = masked;
    for (const DigitRun& r : account_number_runs(text)) {
        const std::string m = mask_pan(text.substr(r.at, r.length));
        // What is masked already stays so (a licence's number is masked
        // whole, more than an account number is).
        for (size_t k = 0; k < r.length && r.at + k < out.size(); ++k)
            if (m[k] == '*')
                out[r.at + k] = '*';
    }
    return out;
}

std::string masked_text(int track, const std::string& text) {
    // A licence's track 2 is in the shape of a financial one too: its own
    // layout masks the licence number and the date of birth.
    std::string out = text;
    if (parse_aamva(track, text, true) ||
        (track == 2 && text.size() > 7 && text[0] == ';' && licence_issuer(text.substr(1, 6)))) {
        out = aamva_masked_text(track, text);
    } else if (const std::optional<IsoFields> clear = parse_iso(track, text, true)) {
        const size_t at = out.find(clear->pan);
        if (at != std::string::npos)
            out.replace(at, clear->pan.size(), mask_pan(clear->pan));
    }
    // And by content: a number that could be an account number is masked
    // wherever it stands, in a layout or not.
    return masked_by_content(text, out);
}

std::string mask_pan(const std::string& pan) {
    const size_t n = pan.size();
    if (n > 10)
        return pan.substr(0, 6) + std::string(n - 10, '*') + pan.substr(n - 4);
    if (n > 4)
        return std::string(n - 4, '*') + pan.substr(n - 4);
    return std::string(n, '*');
}

namespace {

std::optional<IsoFields> parse_fields(int track, const std::string& text, bool show_pan);

} // namespace

std::optional<IsoFields> parse_iso(int track, const std::string& text, bool show_pan) {
    std::optional<IsoFields> f = parse_fields(track, text, show_pan);
    if (f && !show_pan) {
        // An account number in a field of its own text (a name, the
        // discretionary data) is masked there too.
        if (f->name)
            f->name = masked_by_content(*f->name);
        f->discretionary = masked_by_content(f->discretionary);
    }
    return f;
}

namespace {

std::optional<IsoFields> parse_fields(int track, const std::string& text, bool show_pan) {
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

} // namespace

} // namespace tolvex::card
