#include "emu/card_file.h"

#include <cstdio>
#include <map>
#include <memory>

namespace tolvex::emu {

namespace {

// Just enough JSON for card images: objects, arrays, strings, and the
// other literals read and ignored.
struct Value {
    enum Kind { null, boolean, number, string, array, object } kind = null;
    std::string text;
    std::vector<Value> items;
    std::map<std::string, Value> members;
};

class Parser {
  public:
    explicit Parser(const std::string& s) : s_(s) {}

    bool document(Value& v, std::string& error) {
        if (!value(v, 0) || (skip(), pos_ != s_.size())) {
            error = "card file: " + (error_.empty() ? "unexpected text" : error_) + " at offset " +
                    std::to_string(pos_);
            return false;
        }
        return true;
    }

  private:
    void skip() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool fail(const char* what) {
        if (error_.empty())
            error_ = what;
        return false;
    }
    bool literal(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        if (s_.compare(pos_, n, word) != 0)
            return fail("unknown literal");
        pos_ += n;
        return true;
    }
    static int hex(char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }
    bool string(std::string& out) {
        ++pos_; // opening quote
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"')
                return true;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= s_.size())
                break;
            char e = s_[pos_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out.push_back(e);
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                // Track texts are 8-bit: only code points up to 0xFF.
                unsigned cp = 0;
                for (int i = 0; i < 4; ++i) {
                    int d = pos_ < s_.size() ? hex(s_[pos_++]) : -1;
                    if (d < 0)
                        return fail("bad \\u escape");
                    cp = cp * 16 + static_cast<unsigned>(d);
                }
                if (cp > 0xFF)
                    return fail("\\u escape above 00FF");
                out.push_back(static_cast<char>(cp));
                break;
            }
            default:
                return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }
    bool value(Value& v, int depth) {
        if (depth > 16)
            return fail("nested too deeply");
        skip();
        if (pos_ >= s_.size())
            return fail("unexpected end");
        char c = s_[pos_];
        if (c == '"') {
            v.kind = Value::string;
            return string(v.text);
        }
        if (c == '{') {
            v.kind = Value::object;
            ++pos_;
            skip();
            if (pos_ < s_.size() && s_[pos_] == '}')
                return ++pos_, true;
            for (;;) {
                skip();
                if (pos_ >= s_.size() || s_[pos_] != '"')
                    return fail("expected a member name");
                std::string key;
                if (!string(key))
                    return false;
                skip();
                if (pos_ >= s_.size() || s_[pos_] != ':')
                    return fail("expected ':'");
                ++pos_;
                if (!value(v.members[key], depth + 1))
                    return false;
                skip();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ < s_.size() && s_[pos_] == '}')
                    return ++pos_, true;
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = Value::array;
            ++pos_;
            skip();
            if (pos_ < s_.size() && s_[pos_] == ']')
                return ++pos_, true;
            for (;;) {
                v.items.emplace_back();
                if (!value(v.items.back(), depth + 1))
                    return false;
                skip();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (pos_ < s_.size() && s_[pos_] == ']')
                    return ++pos_, true;
                return fail("expected ',' or ']'");
            }
        }
        if (c == 't')
            return v.kind = Value::boolean, literal("true");
        if (c == 'f')
            return v.kind = Value::boolean, literal("false");
        if (c == 'n')
            return literal("null");
        if (c == '-' || (c >= '0' && c <= '9')) {
            v.kind = Value::number;
            while (pos_ < s_.size() &&
                   std::string("+-.eE0123456789").find(s_[pos_]) != std::string::npos)
                v.text.push_back(s_[pos_++]);
            return true;
        }
        return fail("unexpected character");
    }

    const std::string& s_;
    size_t pos_ = 0;
    std::string error_;
};

} // namespace

bool parse_hex(const std::string& hex, std::vector<uint8_t>& out) {
    std::vector<uint8_t> bytes;
    int high = -1;
    for (char c : hex) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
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

bool parse_card_json(const std::string& json, Card& card, std::string& error) {
    Value doc;
    if (!Parser(json).document(doc, error))
        return false;
    auto tracks = doc.members.find("tracks");
    if (doc.kind != Value::object || tracks == doc.members.end() ||
        tracks->second.kind != Value::array) {
        error = "card file: expected an object with a \"tracks\" array";
        return false;
    }
    const std::vector<Value>& items = tracks->second.items;
    if (items.size() > 3) {
        error = "card file: more than three tracks";
        return false;
    }
    Card result;
    for (size_t i = 0; i < items.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        const Value& t = items[i];
        if (t.kind == Value::null)
            continue;
        if (t.kind != Value::object) {
            error = "card file: track " + std::to_string(number) + " is not an object";
            return false;
        }
        auto text = t.members.find("text");
        auto raw = t.members.find("raw");
        if ((text != t.members.end() && text->second.kind != Value::string) ||
            (raw != t.members.end() && raw->second.kind != Value::string)) {
            error = "card file: track " + std::to_string(number) + ": text and raw are strings";
            return false;
        }
        Track& out = result.tracks[i];
        if (raw != t.members.end()) {
            std::vector<uint8_t> bytes;
            if (!parse_hex(raw->second.text, bytes) || bytes.size() > 255) {
                error = "card file: track " + std::to_string(number) +
                        ": raw is up to 255 bytes as hexadecimal pairs";
                return false;
            }
            out = track_from_raw(number, bytes);
            if (text != t.members.end())
                out.text = text->second.text;
        } else if (text != t.members.end()) {
            if (!track_from_text(number, text->second.text, out)) {
                error = "card file: track " + std::to_string(number) + " cannot hold the text \"" +
                        text->second.text + "\"";
                return false;
            }
        }
    }
    card = result;
    return true;
}

bool read_text_file(const std::string& path, std::string& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    std::string data;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    if (ok)
        out = std::move(data);
    return ok;
}

} // namespace tolvex::emu
