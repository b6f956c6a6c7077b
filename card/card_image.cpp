#include "card/card_image.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

namespace tolvex::image {

namespace {

using json = nlohmann::json;

// Where the parser has read to: the line of the last character it took.
struct Cursor {
    int line = 1;
};

// A character iterator that counts the lines it passes, so that the SAX
// events below know the line of each key and value.
class CountingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* p, Cursor* c) : p_(p), c_(c) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        if (*p_ == '\n')
            ++c_->line;
        ++p_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
    bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

  private:
    const char* p_;
    Cursor* c_;
};

// Builds the document, refusing a key given twice, a document nested deeper
// than max_nesting and (with the parse's own errors) noting the line where
// it stopped. No value's path is kept: each open object or array keeps its
// own name only, and a refusal's path is joined from them, so memory grows
// with the document and not with its depth times its size.
class CheckingSax {
  public:
    CheckingSax(json& root, Cursor& cursor) : dom_(root, false), cursor_(cursor) {}

    std::string error; // set when the parse was stopped here
    int error_line = 0;
    std::string syntax_error;
    size_t syntax_position = 0;

    bool null() { return item() && dom_.null(); }
    bool boolean(bool v) { return item() && dom_.boolean(v); }
    bool number_integer(json::number_integer_t v) { return item() && dom_.number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return item() && dom_.number_unsigned(v); }
    bool number_float(json::number_float_t v, const std::string& s) {
        return item() && dom_.number_float(v, s);
    }
    bool string(std::string& v) { return item() && dom_.string(v); }
    bool binary(json::binary_t& v) { return item() && dom_.binary(v); }
    bool start_object(std::size_t n) { return open(false) && dom_.start_object(n); }
    bool key(std::string& k) {
        Frame& f = frames_.back();
        if (!f.keys.insert(k).second) {
            error = path_with(k) + ": key given twice";
            error_line = cursor_.line;
            return false;
        }
        f.member = k;
        return dom_.key(k);
    }
    bool end_object() {
        frames_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return open(true) && dom_.start_array(n); }
    bool end_array() {
        frames_.pop_back();
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& e) {
        syntax_error = e.what();
        syntax_position = position;
        error_line = cursor_.line;
        return false;
    }

  private:
    struct Frame {
        bool array;
        size_t next = 0;    // an array's next item
        std::string name;   // this value's own key, or "[i]"; "" for the document
        std::string member; // an object's member being read
        std::set<std::string> keys;
    };

    // The name of the value that starts now, in its object or array.
    std::string name_of_next() {
        if (frames_.empty())
            return {};
        Frame& f = frames_.back();
        return f.array ? "[" + std::to_string(f.next) + "]" : f.member;
    }
    bool item() {
        if (!frames_.empty() && frames_.back().array)
            ++frames_.back().next;
        return true;
    }
    bool open(bool array) {
        std::string name = name_of_next();
        item();
        if (frames_.size() >= max_nesting) {
            error = path_with(name) + ": nested more than " + std::to_string(max_nesting) +
                    " levels deep; a card image has 3";
            error_line = cursor_.line;
            return false;
        }
        frames_.push_back(Frame{array, 0, std::move(name), {}, {}});
        return true;
    }
    // The path of `name` in the innermost open value ("tracks[1].raw").
    std::string path_with(const std::string& name) const {
        std::string path;
        auto add = [&path](const std::string& part) {
            if (part.empty())
                return;
            if (!path.empty() && part[0] != '[')
                path += '.';
            path += part;
        };
        for (const Frame& f : frames_)
            add(f.name);
        add(name);
        return path;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    Cursor& cursor_;
    std::vector<Frame> frames_;
};

// Finds the line of one value by its path ("tracks[1].format.width"), for a
// refusal found once the document was read: a second reading that follows
// only that path, and so keeps no more than the path itself. The line is the
// line of the value's key (of its first character, for an array's item);
// when the path leads nowhere, that of the nearest value on it that exists.
class LineFinder {
  public:
    LineFinder(const std::string& path, Cursor& cursor) : target_(path), cursor_(cursor) {}

    int line = 1;

    bool null() { return item(); }
    bool boolean(bool) { return item(); }
    bool number_integer(json::number_integer_t) { return item(); }
    bool number_unsigned(json::number_unsigned_t) { return item(); }
    bool number_float(json::number_float_t, const std::string&) { return item(); }
    bool string(std::string&) { return item(); }
    bool binary(json::binary_t&) { return item(); }
    bool start_object(std::size_t) { return open(false); }
    bool key(std::string& k) {
        Frame& f = frames_.back();
        f.member_match = npos;
        if (f.match == npos)
            return true;
        const size_t at = f.match == 0 ? 0 : f.match + 1;
        if (f.match != 0 && (f.match >= target_.size() || target_[f.match] != '.'))
            return true;
        if (target_.compare(at, k.size(), k) != 0)
            return true;
        const size_t end = at + k.size();
        if (end != target_.size() && target_[end] != '.' && target_[end] != '[')
            return true;
        f.member_match = end;
        line = cursor_.line;
        return end != target_.size(); // found: the reading stops
    }
    bool end_object() {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

  private:
    static constexpr size_t npos = std::string::npos;
    struct Frame {
        bool array;
        size_t match;            // how much of the path this value is; npos: off it
        size_t next = 0;         // an array's next item
        size_t member_match = 0; // an object's member being read
    };

    // How much of the path the value that starts now is, npos when off it.
    size_t match_of_next() {
        if (frames_.empty())
            return 0;
        Frame& f = frames_.back();
        if (!f.array)
            return f.member_match;
        const size_t index = f.next++;
        if (f.match == npos)
            return npos;
        const std::string part = "[" + std::to_string(index) + "]";
        if (target_.compare(f.match, part.size(), part) != 0)
            return npos;
        const size_t end = f.match + part.size();
        if (end != target_.size() && target_[end] != '.' && target_[end] != '[')
            return npos;
        line = cursor_.line;
        return end;
    }
    bool item() { return match_of_next() != target_.size(); }
    bool open(bool array) {
        const size_t m = match_of_next();
        if (m == target_.size() && !frames_.empty())
            return false;
        frames_.push_back(Frame{array, m, 0, npos});
        return true;
    }

    const std::string& target_;
    Cursor& cursor_;
    std::vector<Frame> frames_;
};

// A refusal found while checking the parsed document.
struct Refusal {
    std::string path;
    std::string what;
};

const char* type_word(const json& v) {
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "a boolean";
    case json::value_t::string:
        return "a string";
    case json::value_t::array:
        return "an array";
    case json::value_t::object:
        return "an object";
    default:
        return "a number";
    }
}

std::string quoted(const std::string& s) {
    return json(bytes_to_utf8(s)).dump();
}

void refuse(const std::string& path, const std::string& what) {
    throw Refusal{path, what};
}

void expect_type(const json& v, json::value_t t, const char* word, const std::string& path) {
    if (v.type() != t)
        refuse(path, std::string("expected ") + word + ", found " + type_word(v));
}

// A whole number in [low, high], not a float or a boolean.
int small_int(const json& v, int low, int high, const std::string& path) {
    if (!v.is_number_integer())
        refuse(path, std::string("expected a whole number, found ") + type_word(v));
    const auto n = v.get<long long>();
    if (n < low || n > high)
        refuse(path, std::to_string(n) + " is out of range " + std::to_string(low) + " to " +
                         std::to_string(high));
    return static_cast<int>(n);
}

void only_keys(const json& obj, std::initializer_list<const char*> known, const std::string& path) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool found = false;
        for (const char* k : known)
            found = found || it.key() == k;
        if (!found) {
            std::string list;
            for (const char* k : known)
                list += std::string(list.empty() ? "" : ", ") + k;
            refuse(path.empty() ? it.key() : path + "." + it.key(),
                   "unknown key " + quoted(it.key()) + " (known: " + list + ")");
        }
    }
}

Format read_format(const json& v, const std::string& path) {
    Format f;
    if (v.is_string()) {
        if (!iso_by_name(v.get<std::string>(), f))
            refuse(path, quoted(v.get<std::string>()) +
                             " is not a format name (iso1, iso2, iso3) or a format object");
        return f;
    }
    if (!v.is_object())
        refuse(path, std::string("expected a format name or object, found ") + type_word(v));
    only_keys(v, {"width", "parity", "start_sentinel", "end_sentinel"}, path);
    for (const char* k : {"width", "parity", "start_sentinel", "end_sentinel"})
        if (!v.contains(k))
            refuse(path, std::string("the format object needs \"") + k + "\"");
    f.width = small_int(v["width"], 4, 7, path + ".width");
    const json& p = v["parity"];
    expect_type(p, json::value_t::string, "\"odd\", \"even\" or \"none\"", path + ".parity");
    const std::string ps = p.get<std::string>();
    if (ps == "none")
        f.parity = 0;
    else if (ps == "odd")
        f.parity = 1;
    else if (ps == "even")
        f.parity = 2;
    else
        refuse(path + ".parity", quoted(ps) + " is not \"odd\", \"even\" or \"none\"");
    const int top = char_limit(f) - 1;
    f.start_sentinel = small_int(v["start_sentinel"], 0, top, path + ".start_sentinel");
    f.end_sentinel = small_int(v["end_sentinel"], 0, top, path + ".end_sentinel");
    if (f.start_sentinel == f.end_sentinel)
        refuse(path, "the start and end sentinels are the same character");
    return f;
}

Track read_track(const json& v, int track, const std::string& path) {
    Track t;
    if (v.is_null())
        return t;
    if (!v.is_object())
        refuse(path, std::string("expected a track object or null, found ") + type_word(v));
    only_keys(v, {"text", "raw", "format"}, path);
    if (v.contains("format")) {
        t.format = read_format(v["format"], path + ".format");
        t.has_format = true;
    } else {
        t.format = iso_format(track);
    }
    if (v.contains("raw")) {
        const json& r = v["raw"];
        expect_type(r, json::value_t::string, "a string of hexadecimal byte pairs", path + ".raw");
        const std::string hex = r.get<std::string>();
        if (!parse_hex(hex, t.raw))
            refuse(path + ".raw", quoted(hex.size() > 24 ? hex.substr(0, 24) + "..." : hex) +
                                      " is not hexadecimal byte pairs");
        if (t.raw.size() > max_raw_bytes)
            refuse(path + ".raw", std::to_string(t.raw.size()) + " bytes; a track holds at most " +
                                      std::to_string(max_raw_bytes));
        t.has_raw = !t.raw.empty();
    }
    if (v.contains("text")) {
        const json& s = v["text"];
        expect_type(s, json::value_t::string, "a string", path + ".text");
        std::string bytes;
        if (!utf8_to_bytes(s.get<std::string>(), bytes))
            refuse(path + ".text", "characters above U+00FF cannot be on a track");
        std::string why;
        if (!text_fits(t.format, bytes, why))
            refuse(path + ".text", why);
        // An empty text is a blank track; "%?" is a track with no data.
        t.has_text = !bytes.empty();
        if (t.has_text)
            t.text = with_sentinels(t.format, bytes);
    }
    return t;
}

CardImage read_image(const json& doc) {
    CardImage image;
    if (!doc.is_object())
        refuse("", std::string("a card image is a JSON object, found ") + type_word(doc));
    only_keys(doc, {"format", "description", "coercivity", "tracks"}, "");
    if (!doc.contains("format"))
        refuse("", "\"format\": 1 is missing (images without it are of an older kind: add the "
                   "line \"format\": 1, their track keys mean the same)");
    const json& fmt = doc["format"];
    if (!fmt.is_number_integer())
        refuse("format", std::string("expected the number 1, found ") + type_word(fmt));
    if (fmt.get<long long>() != format_version)
        refuse("format",
               "card image format " + fmt.dump() + " is not supported; this tool reads format 1");
    if (doc.contains("description")) {
        expect_type(doc["description"], json::value_t::string, "a string", "description");
        image.description = doc["description"].get<std::string>(); // UTF-8, kept as is
        // Bounded so that every host can hold it (the C interface's
        // tolvex_card_image has a fixed buffer, NUL-terminated).
        if (image.description.size() > max_description_bytes)
            refuse("description", std::to_string(image.description.size()) +
                                      " bytes; a description holds at most " +
                                      std::to_string(max_description_bytes));
        if (image.description.find('\0') != std::string::npos)
            refuse("description", "a NUL character cannot be in a description");
    }
    if (doc.contains("coercivity")) {
        const json& c = doc["coercivity"];
        expect_type(c, json::value_t::string, "\"high\" or \"low\"", "coercivity");
        if (c == "high")
            image.coercivity = Coercivity::high;
        else if (c == "low")
            image.coercivity = Coercivity::low;
        else
            refuse("coercivity", quoted(c.get<std::string>()) + " is not \"high\" or \"low\"");
    }
    if (!doc.contains("tracks"))
        refuse("", "\"tracks\" is missing");
    const json& tracks = doc["tracks"];
    expect_type(tracks, json::value_t::array, "an array of up to three tracks", "tracks");
    if (tracks.size() > 3)
        refuse("tracks", std::to_string(tracks.size()) + " tracks; a card has three");
    for (size_t i = 0; i < tracks.size(); ++i)
        image.tracks[i] =
            read_track(tracks[i], static_cast<int>(i) + 1, "tracks[" + std::to_string(i) + "]");
    for (size_t i = tracks.size(); i < 3; ++i)
        image.tracks[i].format = iso_format(static_cast<int>(i) + 1);
    return image;
}

// The line of `path` in `text`, or of the nearest value on it.
int line_of(const std::string& text, const std::string& path) {
    if (path.empty())
        return 1;
    Cursor cursor;
    LineFinder finder(path, cursor);
    json::sax_parse(CountingIterator(text.data(), &cursor),
                    CountingIterator(text.data() + text.size(), &cursor), &finder);
    return finder.line;
}

// "[json.exception.parse_error.101] parse error at line 3, column 5: what"
// becomes "what".
std::string syntax_words(const std::string& what) {
    const size_t column = what.find("column ");
    if (column != std::string::npos) {
        const size_t colon = what.find(": ", column);
        if (colon != std::string::npos)
            return what.substr(colon + 2);
    }
    const size_t bracket = what.find("] ");
    return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

} // namespace

Format iso_format(int track) {
    if (track == 1)
        return Format{7, 1, 5, 31};
    return Format{5, 1, 11, 15};
}

std::string iso_name(const Format& f, int track) {
    if (f == iso_format(1))
        return "iso1";
    if (f == iso_format(2))
        return track == 3 ? "iso3" : "iso2";
    return "";
}

bool iso_by_name(const std::string& name, Format& out) {
    if (name == "iso1")
        out = iso_format(1);
    else if (name == "iso2" || name == "iso3")
        out = iso_format(2);
    else
        return false;
    return true;
}

int char_offset(int width) {
    return width >= 6 ? 32 : 48;
}

int char_limit(const Format& f) {
    return 1 << (f.parity != 0 ? f.width - 1 : f.width);
}

std::string with_sentinels(const Format& f, const std::string& text) {
    const char start = static_cast<char>(char_offset(f.width) + f.start_sentinel);
    const char end = static_cast<char>(char_offset(f.width) + f.end_sentinel);
    return std::string(1, start) + without_sentinels(f, text) + end;
}

std::string without_sentinels(const Format& f, const std::string& text) {
    const char start = static_cast<char>(char_offset(f.width) + f.start_sentinel);
    const char end = static_cast<char>(char_offset(f.width) + f.end_sentinel);
    std::string data = text;
    if (!data.empty() && data.front() == start)
        data.erase(0, 1);
    if (!data.empty() && data.back() == end)
        data.pop_back();
    return data;
}

bool text_fits(const Format& f, const std::string& text, std::string& why) {
    const std::string data = without_sentinels(f, text);
    if (data.size() + 2 > max_text_chars) {
        why = std::to_string(data.size() + 2) +
              " characters with the sentinels; a track holds at most " +
              std::to_string(max_text_chars);
        return false;
    }
    const int offset = char_offset(f.width);
    const int limit = char_limit(f);
    for (char c : data) {
        const int v = static_cast<unsigned char>(c) - offset;
        const bool sentinel = v == f.start_sentinel || v == f.end_sentinel;
        if (v < 0 || v >= limit || sentinel) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(c));
            const std::string shown = (c >= 0x20 && c < 0x7F) ? "'" + std::string(1, c) + "' " : "";
            why = shown + "(" + code + ") " +
                  (sentinel ? "is a sentinel inside the data"
                            : "is not a character of the track's format");
            return false;
        }
    }
    return true;
}

bool parse(const std::string& text, CardImage& out, std::string& error, const std::string& source) {
    if (text.size() > max_document_bytes) {
        // The line the limit falls on: a card image is a few hundred bytes.
        const auto line = 1 + std::count(text.begin(), text.begin() + max_document_bytes, '\n');
        error = source + ":" + std::to_string(line) + ": more than " +
                std::to_string(max_document_bytes) + " bytes; a card image is far smaller";
        return false;
    }
    json doc;
    Cursor cursor;
    CheckingSax sax(doc, cursor);
    const bool parsed = json::sax_parse(CountingIterator(text.data(), &cursor),
                                        CountingIterator(text.data() + text.size(), &cursor), &sax);
    if (!parsed) {
        if (!sax.error.empty())
            error = source + ":" + std::to_string(sax.error_line) + ": " + sax.error;
        else
            error = source + ":" + std::to_string(sax.error_line) +
                    ": syntax error: " + syntax_words(sax.syntax_error);
        return false;
    }
    try {
        out = read_image(doc);
    } catch (const Refusal& r) {
        error = source + ":" + std::to_string(line_of(text, r.path)) + ": " +
                (r.path.empty() ? "" : r.path + ": ") + r.what;
        return false;
    }
    return true;
}

std::string to_json(const CardImage& image) {
    // Written by hand around nlohmann's string quoting so that each track
    // stays on one line, which is how people read and edit these files.
    std::string s = "{\n  \"format\": 1,\n";
    if (!image.description.empty())
        s += "  \"description\": " + json(image.description).dump() + ",\n";
    if (image.coercivity != Coercivity::not_given)
        s += std::string("  \"coercivity\": \"") +
             (image.coercivity == Coercivity::high ? "high" : "low") + "\",\n";
    s += "  \"tracks\": [\n";
    for (int i = 0; i < 3; ++i) {
        const Track& t = image.tracks[i];
        std::string members;
        auto add = [&](const std::string& m) { members += (members.empty() ? "" : ", ") + m; };
        if (t.has_text)
            add("\"text\": " + json(bytes_to_utf8(t.text)).dump());
        if (t.has_raw)
            add("\"raw\": \"" + to_hex(t.raw, " ") + "\"");
        if (t.has_format) {
            const std::string name = iso_name(t.format, i + 1);
            if (!name.empty()) {
                add("\"format\": \"" + name + "\"");
            } else {
                const char* parity[] = {"none", "odd", "even"};
                add("\"format\": {\"width\": " + std::to_string(t.format.width) +
                    ", \"parity\": \"" + parity[t.format.parity % 3] +
                    "\", \"start_sentinel\": " + std::to_string(t.format.start_sentinel) +
                    ", \"end_sentinel\": " + std::to_string(t.format.end_sentinel) + "}");
            }
        }
        s += members.empty() ? "    null" : "    {" + members + "}";
        s += i < 2 ? ",\n" : "\n";
    }
    s += "  ]\n}\n";
    return s;
}

bool parse_hex(const std::string& hex, std::vector<uint8_t>& out) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (char c : hex) {
        const int d = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
        if (d < 0) {
            if (c == ' ' && high < 0)
                continue;
            return false;
        }
        if (high < 0) {
            high = d;
        } else {
            bytes.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    if (high >= 0)
        return false;
    out = std::move(bytes);
    return true;
}

std::string to_hex(const uint8_t* data, size_t n, const char* separator) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0)
            s += separator;
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

std::string bytes_to_utf8(const std::string& bytes) {
    std::string s;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            s += c;
        } else {
            s += static_cast<char>(0xC0 | (b >> 6));
            s += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return s;
}

bool utf8_to_bytes(const std::string& utf8, std::string& out) {
    std::string s;
    for (size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            s += static_cast<char>(b);
            continue;
        }
        // Only U+0080 to U+00FF, two bytes: C2 or C3 and a continuation.
        if ((b != 0xC2 && b != 0xC3) || i + 1 >= utf8.size())
            return false;
        const auto c = static_cast<unsigned char>(utf8[i + 1]);
        if ((c & 0xC0) != 0x80)
            return false;
        s += static_cast<char>(((b & 0x03) << 6) | (c & 0x3F));
        ++i;
    }
    out = std::move(s);
    return true;
}

} // namespace tolvex::image
