#include "cli/commands.h"

#include <cstdio>
#include <cstdlib>

namespace tolvex::cli {

namespace {

std::string track_name(int track) {
    return "track " + std::to_string(track);
}

// What a track's format holds, in words, for the refusal of a character.
std::string charset_words(const image::Format& f) {
    const int offset = image::char_offset(f.width);
    const int limit = image::char_limit(f);
    std::string s = "its characters are '";
    s += static_cast<char>(offset);
    s += "' to '";
    s += static_cast<char>(offset + limit - 1);
    s += "'";
    s += " but for the sentinels '";
    s += static_cast<char>(offset + f.start_sentinel);
    s += "' and '";
    s += static_cast<char>(offset + f.end_sentinel);
    s += "'";
    return s;
}

} // namespace

void check_track_text(int track, const image::Format& f, const std::string& text) {
    const std::string data = image::without_sentinels(f, text);
    if (data.size() + 2 > image::max_text_chars)
        throw Error(Kind::usage, track_name(track) + ": " + std::to_string(data.size() + 2) +
                                     " characters with the sentinels; a track holds at most " +
                                     std::to_string(image::max_text_chars));
    const int offset = image::char_offset(f.width);
    const int limit = image::char_limit(f);
    // Positions count in the text as given, its start sentinel included.
    const size_t first = text.size() != data.size() &&
                                 static_cast<unsigned char>(text[0]) == offset + f.start_sentinel
                             ? 1
                             : 0;
    for (size_t i = 0; i < data.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        const int v = c - offset;
        const bool sentinel = v == f.start_sentinel || v == f.end_sentinel;
        if (v >= 0 && v < limit && !sentinel)
            continue;
        char code[8];
        std::snprintf(code, sizeof code, "0x%02X", c);
        const std::string shown =
            (c >= 0x20 && c < 0x7F) ? "'" + std::string(1, static_cast<char>(c)) + "' " : "";
        throw Error(Kind::usage, track_name(track) + ": " + shown + "(" + code + ") at position " +
                                     std::to_string(first + i + 1) + " " +
                                     (sentinel ? "is a sentinel inside the data"
                                               : "is not a character of the track's format (" +
                                                     charset_words(f) + ")"));
    }
}

namespace {

// A sentinel as its character (";") or its value ("11").
int sentinel_value(const char* what, const std::string& given, const image::Format& f) {
    const int limit = image::char_limit(f);
    char* end = nullptr;
    const long v = std::strtol(given.c_str(), &end, 10);
    if (!given.empty() && *end == '\0' && given.size() < 6) {
        if (v >= 0 && v < limit)
            return static_cast<int>(v);
    } else if (given.size() == 1) {
        const int c = static_cast<unsigned char>(given[0]) - image::char_offset(f.width);
        if (c >= 0 && c < limit)
            return c;
    }
    const char lo = static_cast<char>(image::char_offset(f.width));
    const char hi = static_cast<char>(image::char_offset(f.width) + limit - 1);
    throw Error(Kind::usage, std::string(what) + " \"" + given +
                                 "\": a character of the format ('" + lo + "' to '" + hi +
                                 "') or its value (0 to " + std::to_string(limit - 1) + ")");
}

} // namespace

image::Format chosen_format(const FormatChoice& c) {
    image::Format f;
    if (c.width == 0) {
        if (!image::iso_by_name(c.name, f))
            throw Error(Kind::usage, "--format is iso1, iso2 or iso3, not \"" + c.name + "\"");
        return f;
    }
    f.width = c.width;
    f.parity = c.parity == "none" ? 0 : c.parity == "odd" ? 1 : c.parity == "even" ? 2 : -1;
    if (f.parity < 0)
        throw Error(Kind::usage, "--parity is odd, even or none, not \"" + c.parity + "\"");
    f.start_sentinel = sentinel_value("--start", c.start, f);
    f.end_sentinel = sentinel_value("--end", c.end, f);
    return f;
}

Candidate unlisted_candidate(const std::string& name) {
    Candidate c{};
    c.info.kind = name.compare(0, 3, "HID") == 0 ? TOLVEX_DEVICE_HID : TOLVEX_DEVICE_SERIAL;
    std::snprintf(c.info.name, sizeof c.info.name, "%s", name.c_str());
    std::snprintf(c.info.path, sizeof c.info.path, "%s", name.c_str());
    c.info.vendor_id = -1;
    c.info.product_id = -1;
    return c;
}

} // namespace tolvex::cli
