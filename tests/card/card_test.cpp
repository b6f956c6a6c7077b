// The card library as a host calls it: the shared tables of tests/data (ISO
// fields, masking, card images read, refused and written), and what the C
// interface adds to them: buffer sizes, bad arguments, many threads at once.
#include "tolvex_card.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

std::string file_text(const std::string& name) {
    std::ifstream in(std::string(TOLVEX_TEST_DATA) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

json table(const std::string& name) {
    return json::parse(file_text(name));
}

// Track texts are 8-bit; the tables hold them as JSON strings, each byte
// the code point of the same value.
std::string code_points(const char* text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

json optional_field(int has, const char* value) {
    return has ? json(value) : json(nullptr);
}

// The fields as the tables show them: the keys of the track's layout.
json fields_json(const tolvex_card_iso& f) {
    json j;
    j["layout"] = f.layout;
    j["pan"] = f.pan;
    j["pan_length"] = f.pan_length;
    j["luhn_ok"] = f.luhn_ok == 1;
    if (f.has_name)
        j["name"] = f.name;
    if (std::strcmp(f.layout, "track3") != 0) {
        j["expiry"] = optional_field(f.has_expiry, f.expiry);
        j["service_code"] = optional_field(f.has_service_code, f.service_code);
    } else {
        j["format_code"] = optional_field(f.has_format_code, f.format_code);
    }
    j["discretionary"] = f.discretionary;
    return j;
}

// A card image as the tables show it.
json image_json(const tolvex_card_image& img) {
    static const char* const parity[] = {"none", "odd", "even"};
    static const char digits[] = "0123456789abcdef";
    json tracks = json::array();
    for (const tolvex_card_track& t : img.tracks) {
        if (!t.has_text && !t.has_raw) {
            tracks.push_back(nullptr);
            continue;
        }
        std::string hex;
        for (int i = 0; i < t.raw_length; ++i)
            hex += std::string{digits[t.raw[i] >> 4], digits[t.raw[i] & 15]};
        const json text = t.has_text ? json(code_points(t.text, t.text_length)) : json(nullptr);
        json format = nullptr;
        if (t.has_format)
            format = {{"width", t.format.width},
                      {"parity", parity[t.format.parity]},
                      {"start_sentinel", t.format.start_sentinel},
                      {"end_sentinel", t.format.end_sentinel}};
        tracks.push_back(
            {{"text", text}, {"raw", t.has_raw ? json(hex) : json(nullptr)}, {"format", format}});
    }
    static const char* const coercivity[] = {nullptr, "high", "low"};
    return {{"description", img.description},
            {"coercivity",
             coercivity[img.coercivity] ? json(coercivity[img.coercivity]) : json(nullptr)},
            {"tracks", tracks}};
}

std::string written(const tolvex_card_image& img) {
    int length = -1;
    EXPECT_EQ(tolvex_card_image_write(&img, nullptr, 0, &length), TOLVEX_CARD_SMALL_BUFFER);
    std::vector<char> buf(length + 1);
    EXPECT_EQ(tolvex_card_image_write(&img, buf.data(), length + 1, nullptr), TOLVEX_CARD_OK);
    EXPECT_EQ(std::strlen(buf.data()), static_cast<size_t>(length));
    return buf.data();
}

TEST(Card, IsoFieldsTable) {
    const json t = table("iso_cases.json");
    for (const json& c : t["fields"]) {
        const std::string text = c["text"];
        tolvex_card_iso f;
        std::memset(&f, 0x55, sizeof f);
        const int found = tolvex_card_iso_fields(c["track"], text.c_str(), -1, 0, &f);
        if (c["fields"].is_null()) {
            EXPECT_EQ(found, 0) << text << " -> " << fields_json(f).dump();
            EXPECT_EQ(f.pan_length, 0x55555555) << text; // untouched
        } else {
            ASSERT_EQ(found, 1) << text;
            EXPECT_EQ(fields_json(f), c["fields"]) << text;
            EXPECT_EQ(f.lrc_ok, TOLVEX_CARD_LRC_UNKNOWN);
        }
    }
    for (const json& c : t["show_pan"]) {
        tolvex_card_iso f;
        ASSERT_EQ(tolvex_card_iso_fields(c["track"], c["text"].get<std::string>().c_str(),
                                         TOLVEX_CARD_LRC_OK, TOLVEX_CARD_SHOW_PAN, &f),
                  1);
        EXPECT_EQ(f.pan, c["pan"]);
        EXPECT_EQ(f.lrc_ok, TOLVEX_CARD_LRC_OK);
    }
    for (const json& c : t["masked_text"]) {
        const std::string text = c["text"];
        char out[TOLVEX_CARD_TEXT_SIZE];
        ASSERT_EQ(tolvex_card_masked_text(c["track"], text.c_str(), out, sizeof out),
                  TOLVEX_CARD_OK);
        EXPECT_EQ(out, c["masked"]) << text;
        // The masked text is as long as the text: exactly that much room.
        EXPECT_EQ(
            tolvex_card_masked_text(c["track"], text.c_str(), out, static_cast<int>(text.size())),
            TOLVEX_CARD_SMALL_BUFFER);
    }
    for (const json& c : t["masking"]) {
        const std::string pan = c["pan"];
        char out[TOLVEX_CARD_TEXT_SIZE];
        ASSERT_EQ(tolvex_card_mask_pan(pan.c_str(), out, static_cast<int>(pan.size() + 1)),
                  TOLVEX_CARD_OK);
        EXPECT_EQ(out, c["masked"]) << pan;
    }
    for (const json& c : t["luhn"])
        EXPECT_EQ(tolvex_card_luhn_ok(c["digits"].get<std::string>().c_str()),
                  c["ok"].get<bool>() ? 1 : 0)
            << c["digits"];
}

TEST(Card, ImagesReadAndWritten) {
    const json t = table("card_images/accepted.json");
    for (const json& c : t["accepted"]) {
        const std::string doc = c.contains("file")
                                    ? file_text("card_images/" + c["file"].get<std::string>())
                                    : c["document"].get<std::string>();
        tolvex_card_image img;
        char message[TOLVEX_CARD_MESSAGE_SIZE];
        ASSERT_EQ(tolvex_card_image_read(doc.data(), static_cast<int>(doc.size()), "f.json", &img,
                                         message, sizeof message),
                  TOLVEX_CARD_OK)
            << message << "\n"
            << doc;
        EXPECT_EQ(image_json(img), c["image"]) << doc;
        const std::string out = written(img);
        EXPECT_EQ(out, c["written"].get<std::string>()) << doc;
        // What is written reads back to the same image, and the same text.
        tolvex_card_image again;
        ASSERT_EQ(tolvex_card_image_read(out.data(), static_cast<int>(out.size()), nullptr, &again,
                                         message, sizeof message),
                  TOLVEX_CARD_OK)
            << message;
        EXPECT_EQ(written(again), out);
    }
}

TEST(Card, ImagesRefused) {
    const json t = table("card_images/refused.json");
    for (const json& c : t["refused"]) {
        const std::string doc = c["document"];
        tolvex_card_image img;
        img.description[0] = 'u';
        char message[TOLVEX_CARD_MESSAGE_SIZE];
        EXPECT_EQ(tolvex_card_image_read(doc.data(), static_cast<int>(doc.size()), "f.json", &img,
                                         message, sizeof message),
                  TOLVEX_CARD_REFUSED)
            << doc;
        EXPECT_EQ(message, c["message"].get<std::string>()) << doc;
        EXPECT_EQ(img.description[0], 'u') << doc; // untouched
    }
    // A message is cut to the caller's buffer, never past it.
    char small[12];
    std::memset(small, 'x', sizeof small);
    tolvex_card_image img;
    EXPECT_EQ(tolvex_card_image_read("[]", 2, "f.json", &img, small, 8), TOLVEX_CARD_REFUSED);
    EXPECT_STREQ(small, "f.json:");
    EXPECT_EQ(small[8], 'x');
    // A NUL inside the description cannot be held: refused, not cut short.
    const char nul[] = R"({"format": 1, "description": "a\u0000b", "tracks": []})";
    char message[TOLVEX_CARD_MESSAGE_SIZE];
    EXPECT_EQ(tolvex_card_image_read(nul, sizeof nul - 1, nullptr, &img, message, sizeof message),
              TOLVEX_CARD_REFUSED);
    EXPECT_STREQ(message, "card image:1: description: a NUL character cannot be in a description");
}

// Documents no card image could be: nested deeper than 64 levels, or over
// 1 MiB. Refused at once with the line where the limit was passed, without
// the reader's memory growing with depth times size.
TEST(Card, ImagesTooDeepOrTooLarge) {
    const std::string head = "{\n\"format\": 1,\n\"tracks\": ";
    struct Case {
        std::string doc;
        const char* expected; // the message's start; "" when read as an image
        const char* contains;
    };
    const std::string good = head + "[null, {\"text\": \";1234?\"}]}";
    const Case cases[] = {
        // 20,000 arrays: refused at the 65th level, on the line it opens.
        {head + std::string(20000, '['), "f.json:3: tracks[0][0][0]", "nested more than 64 levels"},
        {head + "\n[" + std::string(62, '[') + "\n[", "f.json:5: tracks[0]", "nested more than 64"},
        // 64 levels deep is read; refused for what it is, not for its depth.
        {head + std::string(62, '[') + std::string(62, ']') + "}", "f.json:3: tracks[0]: expected",
         ""},
        // Larger than 1 MiB: the line of the limit's byte.
        {"\n\n" + good + std::string(1024 * 1024, ' '), "f.json:5: more than 1048576 bytes", ""},
        // Exactly 1 MiB is read.
        {good + std::string(1024 * 1024 - good.size(), ' '), "", ""},
    };
    for (const Case& c : cases) {
        tolvex_card_image img;
        char message[TOLVEX_CARD_MESSAGE_SIZE] = "";
        const int rc = tolvex_card_image_read(c.doc.data(), static_cast<int>(c.doc.size()),
                                              "f.json", &img, message, sizeof message);
        const std::string m = message;
        if (*c.expected == '\0') {
            EXPECT_EQ(rc, TOLVEX_CARD_OK) << m;
            continue;
        }
        EXPECT_EQ(rc, TOLVEX_CARD_REFUSED);
        EXPECT_EQ(m.compare(0, std::strlen(c.expected), c.expected), 0) << m;
        EXPECT_NE(m.find(c.contains), std::string::npos) << m;
    }
}

TEST(Card, Formats) {
    tolvex_card_format f;
    const struct {
        int track;
        tolvex_card_format format;
        const char* name;
    } iso[] = {
        {1, {7, 1, 5, 31}, "iso1"}, {2, {5, 1, 11, 15}, "iso2"}, {3, {5, 1, 11, 15}, "iso3"}};
    for (const auto& c : iso) {
        ASSERT_EQ(tolvex_card_iso_format(c.track, &f), TOLVEX_CARD_OK);
        EXPECT_EQ(std::memcmp(&f, &c.format, sizeof f), 0) << c.track;
        char name[5];
        ASSERT_EQ(tolvex_card_format_name(&f, c.track, name, sizeof name), TOLVEX_CARD_OK);
        EXPECT_STREQ(name, c.name);
        ASSERT_EQ(tolvex_card_format_by_name(c.name, &f), TOLVEX_CARD_OK);
        EXPECT_EQ(std::memcmp(&f, &c.format, sizeof f), 0) << c.name;
    }
    EXPECT_EQ(tolvex_card_iso_format(4, &f), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_format_by_name("iso4", &f), TOLVEX_CARD_REFUSED);
    const tolvex_card_format other = {6, 0, 5, 31};
    char name[5] = "x";
    EXPECT_EQ(tolvex_card_format_name(&other, 1, name, sizeof name), TOLVEX_CARD_OK);
    EXPECT_STREQ(name, "");

    const struct {
        int track;
        const char* text;
        const char* why; // nullptr: fits
    } texts[] = {
        {1, "%B123^X?", nullptr},
        {1, "B123^X", nullptr}, // sentinels optional
        {1, "%a?", "'a' (0x61) is not a character of the track's format"},
        {2, ";12A4?", "'A' (0x41) is not a character of the track's format"},
        {2, ";1;2?", "';' (0x3B) is a sentinel inside the data"},
        {2, "\x01", "(0x01) is not a character of the track's format"},
    };
    for (const auto& c : texts) {
        tolvex_card_iso_format(c.track, &f);
        char why[128] = "";
        EXPECT_EQ(tolvex_card_text_check(&f, c.text, static_cast<int>(std::strlen(c.text)), why,
                                         sizeof why),
                  c.why ? TOLVEX_CARD_REFUSED : TOLVEX_CARD_OK)
            << c.text;
        EXPECT_STREQ(why, c.why ? c.why : "") << c.text;
    }
    const tolvex_card_format bad = {8, 1, 1, 2};
    EXPECT_EQ(tolvex_card_text_check(&bad, "1", 1, nullptr, 0), TOLVEX_CARD_ARGUMENT);
}

TEST(Card, BadArguments) {
    tolvex_card_iso f;
    char buf[TOLVEX_CARD_TEXT_SIZE];
    EXPECT_EQ(tolvex_card_iso_fields(0, ";1=?", -1, 0, &f), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_iso_fields(2, nullptr, -1, 0, &f), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_iso_fields(2, ";1=?", 2, 0, &f), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_iso_fields(2, ";1=?", -1, 0, nullptr), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_masked_text(2, ";1=?", nullptr, 10), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_mask_pan("1234", buf, -1), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_luhn_ok(nullptr), 0);
    // The longest text a decode gives, and one more character.
    std::string text = ";" + std::string(19, '1') + "=" + std::string(233, '2') + "?";
    ASSERT_EQ(text.size(), 255u);
    ASSERT_EQ(tolvex_card_iso_fields(2, text.c_str(), -1, 0, &f), 1);
    EXPECT_EQ(std::strlen(f.discretionary), 226u); // after YYMM and SSS
    text.insert(1, "1");
    EXPECT_EQ(tolvex_card_iso_fields(2, text.c_str(), -1, 0, &f), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_masked_text(2, text.c_str(), buf, sizeof buf), TOLVEX_CARD_ARGUMENT);

    tolvex_card_image img;
    std::memset(&img, 0, sizeof img);
    EXPECT_EQ(tolvex_card_image_read(nullptr, 3, nullptr, &img, nullptr, 0), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_image_read("{}", 2, nullptr, nullptr, nullptr, 0), TOLVEX_CARD_ARGUMENT);
    // An image the writer cannot make a readable document of.
    const struct {
        void (*spoil)(tolvex_card_image&);
        int result;
    } spoilt[] = {
        {[](tolvex_card_image& i) { i.tracks[0].raw_length = 256; }, TOLVEX_CARD_ARGUMENT},
        {[](tolvex_card_image& i) { i.tracks[1].text_length = -1; }, TOLVEX_CARD_ARGUMENT},
        {[](tolvex_card_image& i) { i.coercivity = 3; }, TOLVEX_CARD_ARGUMENT},
        {[](tolvex_card_image& i) {
             i.tracks[2].has_format = 1;
             i.tracks[2].format = tolvex_card_format{5, 1, 16, 2};
         },
         TOLVEX_CARD_ARGUMENT},
        {[](tolvex_card_image& i) { std::memset(i.description, 'x', sizeof i.description); },
         TOLVEX_CARD_ARGUMENT},
        {[](tolvex_card_image& i) {
             i.tracks[1].has_text = 1;
             i.tracks[1].text_length = 3;
             std::memcpy(i.tracks[1].text, "%A?", 4);
         },
         TOLVEX_CARD_REFUSED},
    };
    for (const auto& s : spoilt) {
        tolvex_card_image bad = img;
        s.spoil(bad);
        int length = -1;
        EXPECT_EQ(tolvex_card_image_write(&bad, buf, sizeof buf, &length), s.result);
        EXPECT_EQ(length, -1);
    }
}

// No state between calls: many threads reading and writing images and
// parsing fields at once get the answers one thread gets (and TSan, which
// runs this test, sees no race).
TEST(Card, ThreadsAtOnce) {
    const std::string doc = file_text("card_images/full.json");
    tolvex_card_image img;
    char message[TOLVEX_CARD_MESSAGE_SIZE];
    ASSERT_EQ(tolvex_card_image_read(doc.data(), static_cast<int>(doc.size()), nullptr, &img,
                                     message, sizeof message),
              TOLVEX_CARD_OK);
    const std::string want = written(img);
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int n = 0; n < 8; ++n)
        threads.emplace_back([&, n] {
            for (int i = 0; i < 200; ++i) {
                tolvex_card_image mine;
                char msg[TOLVEX_CARD_MESSAGE_SIZE];
                char out[1024];
                tolvex_card_iso f;
                if (tolvex_card_image_read(doc.data(), static_cast<int>(doc.size()), nullptr, &mine,
                                           msg, sizeof msg) != TOLVEX_CARD_OK ||
                    tolvex_card_image_write(&mine, out, sizeof out, nullptr) != TOLVEX_CARD_OK ||
                    want != out ||
                    tolvex_card_iso_fields(2, ";4000001234567899=2912101?", -1, 0, &f) != 1 ||
                    std::strcmp(f.pan, "400000******7899") != 0)
                    ++wrong[n];
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

} // namespace
