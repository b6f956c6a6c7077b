// The fields of a US or Canadian driver's licence or ID card, in the
// magnetic-stripe layout of the AAMVA DL/ID card standard (American
// Association of Motor Vehicle Administrators, AAMVA DL/ID-2000 and the
// card design standards after it):
//
//   track 1 (7-bit, odd parity): "%" STATE CITY "^" NAME "^" ADDRESS "^" "?"
//     state 2 letters; city at most 13 characters, name at most 35 (family,
//     given and middle names between "$"), address at most 29 (lines
//     between "$"); a field that fills its length may go without its "^".
//   track 2 (5-bit, odd parity): ";" IIN ID "=" YYMM CCYYMMDD OVERFLOW "?"
//     the issuer's 6-digit number (636xxx in the US, 604xxx in Canada), the
//     licence number's first 13 digits at most, the expiry, the date of
//     birth, and the rest of the licence number (at most 5 digits, or "="
//     when there is none).
//   track 3 (7-bit, odd parity): "%" then fixed-width fields: template
//     version 1, security version 1, postal code 11, class 2, restrictions
//     10, endorsements 4, sex 1, height 3, weight 3, hair colour 3, eye
//     colour 3, ID number 10, reserved 16, error correction 6, security 5,
//     then "?". Issuers often end the track early; fields past the end are
//     left out.
//
// The licence number and the date of birth (and track 3's ID number) are
// masked whole unless asked for in the clear. A text in no such layout has
// no fields: it is shown as its text.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvex::card {

struct AamvaField {
    const char* name; // "state", "licence_number", "hair_colour", ...
    std::string value;
};

struct AamvaFields {
    std::string layout; // "aamva-track1", "aamva-track2", "aamva-track3"
    // In the layout's order; masked ones masked unless show_private. Fields
    // a track leaves out (past its end, or an empty overflow) are absent.
    std::vector<AamvaField> fields;

    // The value of the field `name`, or nullptr.
    const std::string* get(const char* name) const;
};

std::optional<AamvaFields> parse_aamva(int track, const std::string& text, bool show_private);

// The text with the licence number and date of birth masked, when it is in
// an AAMVA layout of `track`; a track 2 of a licence issuer that is not
// quite in the layout with every digit after the issuer's number masked;
// else the text as it is.
std::string aamva_masked_text(int track, const std::string& text);

// Whether `digits` begins with a licence issuer's number (636xxx in the US,
// 604xxx in Canada).
bool licence_issuer(const std::string& digits);

} // namespace tolvex::card
