// Card images: one magnetic-stripe card as a versioned JSON document (the
// format is described in docs/card-image.md). Reading checks every key and
// value and refuses the whole document with the source, line and key path of
// the first fault; writing gives the document back in the same format.
// Portable; used by the device emulator, the command-line tool and the
// fuzzers. Nothing here talks to a device or encodes bits: the emulator and
// the tool each turn a track's text into bits in their own way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex::image {

// The image format this code reads and writes.
constexpr int format_version = 1;
// A raw track holds at most this many bytes (a raw read's count byte).
constexpr size_t max_raw_bytes = 255;
// A track's text holds at most this many characters, sentinels included
// (what a read reply can carry).
constexpr size_t max_text_chars = 121;
// A description holds at most this many bytes of UTF-8, and no NUL.
constexpr size_t max_description_bytes = 1023;
// Larger documents, or ones nested deeper, are refused before they are read
// into memory: a card image is a few hundred bytes, three levels deep.
constexpr size_t max_document_bytes = 1024 * 1024;
constexpr size_t max_nesting = 64;

// A track's character layout as the codec takes it: bits per character with
// the parity bit, parity 0 none, 1 odd, 2 even, sentinels as character
// values before the offset.
struct Format {
    int width = 5;
    int parity = 1;
    int start_sentinel = 11;
    int end_sentinel = 15;

    bool operator==(const Format& o) const {
        return width == o.width && parity == o.parity && start_sentinel == o.start_sentinel &&
               end_sentinel == o.end_sentinel;
    }
    bool operator!=(const Format& o) const { return !(*this == o); }
};

// The ISO layout of track 1, 2 or 3 (anything else: track 2's).
Format iso_format(int track);
// "iso1", "iso2" or "iso3" for the ISO layouts (track 2 and 3 are alike:
// the track number picks the name), "" for any other.
std::string iso_name(const Format& f, int track);
// Parses "iso1", "iso2", "iso3"; false for any other name.
bool iso_by_name(const std::string& name, Format& out);
// 32 for widths 6 and 7, 48 for 4 and 5.
int char_offset(int width);
// The largest character value plus one: 2^(width-1) under parity, else
// 2^width.
int char_limit(const Format& f);

// Checks that `text` can be written in format f: sentinels optional at
// either end, every character between them a value of the format that is
// not a sentinel, at most max_text_chars characters with both sentinels.
// false with the reason in `why`.
bool text_fits(const Format& f, const std::string& text, std::string& why);
// The text with the start and end sentinel it lacks added, and without
// them (the data between).
std::string with_sentinels(const Format& f, const std::string& text);
std::string without_sentinels(const Format& f, const std::string& text);

struct Track {
    bool has_text = false;
    std::string text; // 8-bit characters, start through end sentinel
    bool has_raw = false;
    std::vector<uint8_t> raw; // read order: first bit in the most significant bit
    bool has_format = false;  // false: the track's ISO layout
    Format format;

    bool blank() const { return !has_text && !has_raw; }
};

enum class Coercivity { not_given, high, low };

struct CardImage {
    Track tracks[3];
    Coercivity coercivity = Coercivity::not_given;
    std::string description;

    // The format a track is encoded and decoded in (given or ISO).
    Format format_of(int index) const {
        return tracks[index].has_format ? tracks[index].format : iso_format(index + 1);
    }
};

// Reads a card image. false with `error` set to "SOURCE:LINE: what" (the
// line of the offending key or value) when the document is refused; `out`
// is untouched then.
bool parse(const std::string& json, CardImage& out, std::string& error,
           const std::string& source = "card image");

// The document for `image`, two-space indented, one line per track key,
// ending with a newline. Raw bytes as spaced lower-case hex pairs.
std::string to_json(const CardImage& image);

// Hexadecimal byte pairs, either case, spaces allowed between pairs; false
// for anything else (an odd digit, a space inside a pair, other text).
bool parse_hex(const std::string& hex, std::vector<uint8_t>& out);
// Lower-case pairs, separated by `separator` ("" for none).
std::string to_hex(const uint8_t* data, size_t n, const char* separator = "");
inline std::string to_hex(const std::vector<uint8_t>& v, const char* separator = "") {
    return to_hex(v.data(), v.size(), separator);
}

// JSON strings are UTF-8, track texts 8-bit: each byte is the code point of
// the same value. false from utf8_to_bytes for invalid UTF-8 or a code point
// above U+00FF.
std::string bytes_to_utf8(const std::string& bytes);
bool utf8_to_bytes(const std::string& utf8, std::string& out);

} // namespace tolvex::image
