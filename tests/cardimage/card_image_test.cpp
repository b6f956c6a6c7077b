// The card-image reader and writer: what a document holds once read, the
// documents refused with their exact message (source, line, key path), and
// the writer's output read back unchanged.
#include "cardimage/card_image.h"

#include <gtest/gtest.h>

namespace {

using namespace tolvex::image;

const char kFull[] = R"({
  "format": 1,
  "description": "caf\u00e9 card",
  "coercivity": "low",
  "tracks": [
    {"text": "B4000001234567899^NAME/X^2912101"},
    {"raw": "D4 11 9f 90 00", "text": ";999?"},
    {"text": "%0?", "format": {"width": 6, "parity": "none", "start_sentinel": 5,
                                "end_sentinel": 31}}
  ]
})";

TEST(CardImage, Accepted) {
    CardImage img;
    std::string error;
    ASSERT_TRUE(parse(kFull, img, error)) << error;
    EXPECT_EQ(img.description, "caf\xc3\xa9 card"); // UTF-8, kept as is
    EXPECT_EQ(img.coercivity, Coercivity::low);
    EXPECT_EQ(img.tracks[0].text, "%B4000001234567899^NAME/X^2912101?"); // sentinels added
    EXPECT_FALSE(img.tracks[0].has_raw);
    EXPECT_FALSE(img.tracks[0].has_format);
    EXPECT_EQ(img.format_of(0), iso_format(1));
    EXPECT_EQ(img.tracks[1].raw, (std::vector<uint8_t>{0xd4, 0x11, 0x9f, 0x90, 0x00}));
    EXPECT_EQ(img.tracks[1].text, ";999?"); // both kept as given
    EXPECT_EQ(img.format_of(2), (Format{6, 0, 5, 31}));

    // Short track lists, null and {} are blank tracks; 8-bit text through
    // \u00XX escapes where the format has such characters (width 7 without
    // parity reaches 0x9F).
    ASSERT_TRUE(parse(R"({"format": 1, "tracks": [{"text": "%\u0080?", "format":
                          {"width": 7, "parity": "none", "start_sentinel": 5, "end_sentinel": 31}},
                          null]})",
                      img, error))
        << error;
    EXPECT_EQ(img.tracks[0].text, "%\x80?");
    EXPECT_TRUE(img.tracks[1].blank());
    EXPECT_TRUE(img.tracks[2].blank());
    EXPECT_EQ(img.coercivity, Coercivity::not_given);
    ASSERT_TRUE(parse(R"({"format": 1, "tracks": [{}, {"raw": ""}, {"text": ""}]})", img, error));
    for (const Track& t : img.tracks)
        EXPECT_TRUE(t.blank());
}

TEST(CardImage, WrittenAndReadBack) {
    CardImage img;
    std::string error;
    ASSERT_TRUE(parse(kFull, img, error)) << error;
    img.tracks[0].has_raw = true;
    img.tracks[0].raw = {0x00, 0xff, 0x10};
    img.tracks[1].has_format = true; // an ISO layout given by name
    const std::string json = to_json(img);
    CardImage again;
    ASSERT_TRUE(parse(json, again, error)) << error << "\n" << json;
    EXPECT_EQ(to_json(again), json);
    EXPECT_NE(json.find(R"("raw": "00 ff 10")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("format": "iso2")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("parity": "none")"), std::string::npos) << json;
    // Bytes above 0x7F go out as their code points.
    img = CardImage{};
    img.tracks[0].has_text = true;
    img.tracks[0].text = "%\xe9?";
    EXPECT_NE(to_json(img).find("\"%\xc3\xa9?\""), std::string::npos);
}

TEST(CardImage, Refused) {
    const struct {
        const char* json;
        const char* error;
    } cases[] = {
        {"", "f.json:1: syntax error: syntax error while parsing value - unexpected end of input; "
             "expected '[', '{', or a literal"},
        {"{\n  \"format\": 1,\n  \"tracks\": [}\n",
         "f.json:3: syntax error: syntax error while parsing value - unexpected '}'; expected '[', "
         "'{', or a literal"},
        {"[]", "f.json:1: a card image is a JSON object, found an array"},
        {R"({"tracks": []})", "f.json:1: \"format\": 1 is missing (images without it are of an "
                              "older kind: add the line \"format\": 1, their track keys mean the "
                              "same)"},
        {"{\"format\": 2,\n\"tracks\": []}",
         "f.json:1: format: card image format 2 is not supported; this tool reads format 1"},
        {R"({"format": "1", "tracks": []})",
         "f.json:1: format: expected the number 1, found a string"},
        {"{\"format\": 1,\n \"tracks\": [],\n \"coercivty\": \"high\"}",
         "f.json:3: coercivty: unknown key \"coercivty\" (known: format, description, coercivity, "
         "tracks)"},
        {"{\"format\": 1, \"format\": 1, \"tracks\": []}", "f.json:1: format: key given twice"},
        {R"({"format": 1})", "f.json:1: \"tracks\" is missing"},
        {R"({"format": 1, "tracks": {}})",
         "f.json:1: tracks: expected an array of up to three tracks, found an object"},
        {R"({"format": 1, "tracks": [{}, {}, {}, {}]})",
         "f.json:1: tracks: 4 tracks; a card has three"},
        {R"({"format": 1, "coercivity": "medium", "tracks": []})",
         "f.json:1: coercivity: \"medium\" is not \"high\" or \"low\""},
        {"{\"format\": 1, \"tracks\": [\n  5]}",
         "f.json:2: tracks[0]: expected a track object or null, found a number"},
        {"{\"format\": 1, \"tracks\": [\n  {},\n  {\"raw\": \"d4 4\"}]}",
         "f.json:3: tracks[1].raw: \"d4 4\" is not hexadecimal byte pairs"},
        {R"({"format": 1, "tracks": [{"raw": "zz"}]})",
         "f.json:1: tracks[0].raw: \"zz\" is not hexadecimal byte pairs"},
        {R"({"format": 1, "tracks": [{"raw": 12}]})",
         "f.json:1: tracks[0].raw: expected a string of hexadecimal byte pairs, found a number"},
        {R"({"format": 1, "tracks": [{"text": "%~?"}]})",
         "f.json:1: tracks[0].text: '~' (0x7E) is not a character of the track's format"},
        {R"({"format": 1, "tracks": [{}, {"text": "12?34"}]})",
         "f.json:1: tracks[1].text: '?' (0x3F) is a sentinel inside the data"},
        {R"({"format": 1, "tracks": [{"text": "\u0100"}]})",
         "f.json:1: tracks[0].text: characters above U+00FF cannot be on a track"},
        {R"({"format": 1, "tracks": [{"text": "a", "colour": 1}]})",
         "f.json:1: tracks[0].colour: unknown key \"colour\" (known: text, raw, format)"},
        {R"({"format": 1, "tracks": [{"format": "iso4"}]})",
         "f.json:1: tracks[0].format: \"iso4\" is not a format name (iso1, iso2, iso3) or a format "
         "object"},
        {R"({"format": 1, "tracks": [{"format": {"width": 8, "parity": "odd", "start_sentinel": 1,
             "end_sentinel": 2}}]})",
         "f.json:1: tracks[0].format.width: 8 is out of range 4 to 7"},
        {R"({"format": 1, "tracks": [{"format": {"width": 5, "parity": "odd", "start_sentinel": 16,
             "end_sentinel": 2}}]})",
         "f.json:1: tracks[0].format.start_sentinel: 16 is out of range 0 to 15"},
        {R"({"format": 1, "tracks": [{"format": {"width": 5, "parity": "odd"}}]})",
         "f.json:1: tracks[0].format: the format object needs \"start_sentinel\""},
        {R"({"format": 1, "tracks": [{"format": {"width": 5, "parity": "odd", "start_sentinel": 1.5,
             "end_sentinel": 2}}]})",
         "f.json:1: tracks[0].format.start_sentinel: expected a whole number, found a number"},
    };
    for (const auto& c : cases) {
        CardImage img;
        img.description = "untouched";
        std::string error;
        EXPECT_FALSE(parse(c.json, img, error, "f.json")) << c.json;
        EXPECT_EQ(error, c.error) << c.json;
        EXPECT_EQ(img.description, "untouched");
    }
    // Longest text and raw stream a track holds, and one more.
    CardImage img;
    std::string error;
    const std::string digits119(119, '1');
    EXPECT_TRUE(parse(R"({"format":1,"tracks":[{},{"text":")" + digits119 + "\"}]}", img, error));
    EXPECT_FALSE(parse(R"({"format":1,"tracks":[{},{"text":")" + digits119 + "1\"}]}", img, error));
    EXPECT_EQ(error, "card image:1: tracks[1].text: 122 characters with the sentinels; a track "
                     "holds at most 121");
    const std::string hex255(510, 'a');
    EXPECT_TRUE(parse(R"({"format":1,"tracks":[{"raw":")" + hex255 + "\"}]}", img, error));
    EXPECT_FALSE(parse(R"({"format":1,"tracks":[{"raw":")" + hex255 + "aa\"}]}", img, error));
    EXPECT_EQ(error, "card image:1: tracks[0].raw: 256 bytes; a track holds at most 255");
}

TEST(CardImage, Hex) {
    std::vector<uint8_t> out{9};
    EXPECT_TRUE(parse_hex("", out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(parse_hex(" 0aFf 10 ", out));
    EXPECT_EQ(out, (std::vector<uint8_t>{0x0a, 0xff, 0x10}));
    for (const char* bad : {"0", "0 a", "0x10", "g0", "aa-bb"}) {
        out = {9};
        EXPECT_FALSE(parse_hex(bad, out)) << bad;
        EXPECT_EQ(out, std::vector<uint8_t>{9}) << bad;
    }
    EXPECT_EQ(to_hex(out.data(), 1), "09");
    EXPECT_EQ(to_hex({0xab, 0x01}, " "), "ab 01");
}

} // namespace
