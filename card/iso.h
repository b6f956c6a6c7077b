// The fields of a track in the common financial and access-card layouts:
//   track1-b  track 1, format B: "%B" PAN "^" NAME "^" YYMM SSS DISC "?"
//   track2    ";" PAN "=" YYMM SSS DISC "?" (track 2, also track 3 in that
//             shape)
//   track3    ";" FC PAN "=" DISC "?" (track 3: a two-digit format code
//             first)
// The expiry and the service code may each be left out, their place held by
// the separator ("^" on track 1, "=" on tracks 2 and 3), or be missing at
// the end of the text. The account number
// (PAN) is 1 to 19 digits; it is masked unless asked for in the clear: the
// first 6 and last 4 digits stay when it has more than 10, only the last 4
// when it has 5 to 10, none when shorter; after a licence issuer's number
// (card/aamva.h), none. A track in no such layout has no
// fields: it is shown as its text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvex::card {

struct IsoFields {
    std::string layout; // "track1-b", "track2", "track3"
    std::string pan;    // masked unless show_pan
    int pan_length = 0;
    bool luhn_ok = false;
    std::optional<std::string> name;         // track1-b
    std::optional<std::string> expiry;       // YYMM; empty optional when left out
    std::optional<std::string> service_code; // three digits
    std::optional<std::string> format_code;  // track3
    std::string discretionary;
    std::optional<bool> lrc_ok; // known only when the raw bits were decoded
};

std::optional<IsoFields> parse_iso(int track, const std::string& text, bool show_pan);

// The track's text with its account number masked, when the track is in one
// of the layouts, or its licence number and date of birth, when it is in an
// AAMVA layout (card/aamva.h); and in any case every run of digits that
// could be an account number (account_number_runs). The length stays.
std::string masked_text(int track, const std::string& text);

// The runs of 13 to 19 digits in `text` (between non-digits, or the ends)
// that pass the Luhn check: an account number may stand in no layout, or
// where a layout does not put it (a name too long for track 1's field, the
// discretionary data), and is masked there too.
struct DigitRun {
    size_t at;
    size_t length;
};
std::vector<DigitRun> account_number_runs(const std::string& text);
// `masked` (a masked copy of `text`, of its length) with the account number
// runs of `text` masked too; what `masked` masks stays masked.
std::string masked_by_content(const std::string& text, const std::string& masked);
inline std::string masked_by_content(const std::string& text) {
    return masked_by_content(text, text);
}

// The Luhn check of a string of digits.
bool luhn_ok(const std::string& digits);
// The masking rule above.
std::string mask_pan(const std::string& pan);

} // namespace tolvex::card
