// The shared bit cursor: get_trackbyte continuing where a decode or an
// encode left it, and which calls leave it alone.
#include "codec/track_codec.h"
#include "tests/support/codec_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tolvex::test;
using tolvex::codec::decode_track;
using tolvex::codec::encode_track;
using tolvex::codec::get_trackbyte;

namespace {

// The bits of a character in stream order: bit 0 first.
std::string chr(int value, int width) {
    std::string s;
    for (int i = 0; i < width; ++i)
        s += ((value >> i) & 1) ? '1' : '0';
    return s;
}

// A raw buffer from a bit string, most significant bit first.
std::vector<uint8_t> raw_from_bits(const std::string& bits, int padding) {
    std::vector<uint8_t> raw(1 + (bits.size() + 7) / 8 + padding, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1')
            raw[1 + i / 8] = static_cast<uint8_t>(raw[1 + i / 8] | (0x80 >> (i % 8)));
    raw[0] = static_cast<uint8_t>(raw.size() - 1);
    return raw;
}

// Points the cursor at stream bit 4 of `raw`: a width-4 decode whose first
// character (0) is not the start sentinel stops right after it.
void park(const std::vector<uint8_t>& raw) {
    char text[256];
    ASSERT_EQ(decode_track(text, raw.data(), 4, 0, 1, 2), -1);
}

struct Read {
    std::string bits;
    int width, parity, value;
};

TEST(GetTrackbyte, CharacterValues) {
    const struct {
        const char* name;
        std::vector<Read> reads;
    } cases[] = {
        {"parity 1 and 2 keep the lower width - 1 bits",
         {{chr(0x43, 7), 7, 1, 0x03},
          {chr(0x03, 7), 7, 1, 255},
          {chr(0x03, 7), 7, 2, 0x03},
          {chr(0x43, 7), 7, 2, 255}}},
        {"width 8 under parity keeps 7 bits",
         {{chr(0xC3, 8), 8, 2, 0x43}, {chr(0xC3, 8), 8, 1, 255}, {chr(0xA5, 8), 8, 0, 0xA5}}},
        {"other parity modes return every bit",
         {{chr(0x7F, 7), 7, 3, 0x7F}, {chr(0x7F, 7), 7, 256, 0x7F}}},
        {"width and parity count by their low 8 bits",
         {{chr(9, 4), 260, 0, 9}, {chr(7, 4), 4, 257, 7}}},
        {"a width over 8 reads all its bits and keeps the first 8",
         {{chr(0xABC, 12), 12, 0, 0xBC}, {chr(5, 4), 4, 0, 5}}},
        {"width 0 reads nothing",
         {{"", 0, 0, 0}, {"", 0, 1, 255}, {"", 0, 2, 0}, {chr(6, 4), 4, 0, 6}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bits = "0000";
        for (const auto& r : c.reads)
            bits += r.bits;
        const auto raw = raw_from_bits(bits, 1);
        park(raw);
        for (const auto& r : c.reads)
            EXPECT_EQ(get_trackbyte(r.width, r.parity), r.value) << r.bits;
    }
}

TEST(GetTrackbyte, StopsAtTheEndOfTheData) {
    // 16 bits: the parking character, 3, 5, and 6 ending on the last bit.
    const auto raw = raw_from_bits("0000" + chr(3, 4) + chr(5, 4) + chr(6, 4), 0);
    park(raw);
    EXPECT_EQ(get_trackbyte(4, 0), 3);
    EXPECT_EQ(get_trackbyte(4, 0), 5);
    EXPECT_EQ(get_trackbyte(4, 0), 255) << "a character on the last bit is not returned";
    EXPECT_EQ(get_trackbyte(4, 0), 255);
    EXPECT_EQ(get_trackbyte(0, 2), 255) << "nothing is left, whatever the width";
}

// ";12?" with its LRC, then 3 and 4, then 13 zero bits.
const std::vector<uint8_t> track_with_tail = [] {
    auto values = framed(11, {1, 2}, 15);
    values.push_back(3);
    values.push_back(4);
    return read_layout(5, 1, values);
}();

TEST(GetTrackbyte, ContinuesAfterADecode) {
    char text[256];
    ASSERT_EQ(decode_track(text, track_with_tail.data(), 5, 1, 11, 15), 4);
    EXPECT_EQ(get_trackbyte(5, 1), 3);
    EXPECT_EQ(get_trackbyte(5, 1), 4);
    EXPECT_EQ(get_trackbyte(5, 0), 0);
    EXPECT_EQ(get_trackbyte(5, 0), 0);
    EXPECT_EQ(get_trackbyte(5, 0), 255);
    EXPECT_EQ(get_trackbyte(5, 0), 255);
}

TEST(GetTrackbyte, ContinuesAfterTheCharacterThatFailed) {
    auto raw = read_layout(5, 1, framed(11, {1, 2}, 15));
    raw[2] ^= 0x10; // stream bit 11: data character 2 gets a parity error
    char text[256];
    ASSERT_EQ(decode_track(text, raw.data(), 5, 1, 11, 15), -1);
    EXPECT_EQ(get_trackbyte(5, 1), 15);
    EXPECT_EQ(get_trackbyte(5, 1), 11 ^ 1 ^ 2 ^ 15);
}

// Calls that do not set the cursor: afterwards get_trackbyte still reads on
// from the decode before them.
TEST(GetTrackbyte, CallsThatLeaveTheCursor) {
    const auto hex_raw = hex("02 12 34");
    const auto no_data = hex("00");
    const std::string long_text(200, '1');
    const struct {
        const char* name;
        int (*call)(const std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::string&);
    } cases[] = {
        {"hexadecimal decode",
         [](const std::vector<uint8_t>& h, const std::vector<uint8_t>&, const std::string&) {
             char text[8];
             return decode_track(text, h.data(), 8, 1, 11, 15);
         }},
        {"decode of count 0",
         [](const std::vector<uint8_t>&, const std::vector<uint8_t>& n, const std::string&) {
             char text[8];
             return decode_track(text, n.data(), 5, 1, 11, 15);
         }},
        {"decode refused for its width",
         [](const std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::string&) {
             char text[256];
             return decode_track(text, track_with_tail.data(), 9, 1, 11, 15);
         }},
        {"encode of an empty text",
         [](const std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::string&) {
             uint8_t raw[129];
             return encode_track("", raw, 5, 1, 11, 15);
         }},
        {"hexadecimal encode",
         [](const std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::string&) {
             uint8_t raw[129];
             return encode_track("1234", raw, 8, 1, 11, 15);
         }},
        {"encode refused for its width",
         [](const std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::string&) {
             uint8_t raw[129];
             return encode_track("12", raw, 3, 1, 11, 15);
         }},
        {"encode refused for its length",
         [](const std::vector<uint8_t>&, const std::vector<uint8_t>&, const std::string& t) {
             uint8_t raw[129];
             return encode_track(t.c_str(), raw, 5, 1, 11, 15);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char text[256];
        ASSERT_EQ(decode_track(text, track_with_tail.data(), 5, 1, 11, 15), 4);
        c.call(hex_raw, no_data, long_text);
        EXPECT_EQ(get_trackbyte(5, 1), 3);
    }
}

// After an encode the cursor is on the end of the new stream. It reads no
// further than the encoder's 128 data bytes, nor than the count of the
// decode before it.
TEST(GetTrackbyte, ReadsOnlyWithinTheEncodersBuffer) {
    const struct {
        int earlier_count;
        int zero_bytes; // whole bytes readable after the stream
    } cases[] = {{255, 122}, {129, 122}, {128, 122}, {100, 94}, {6, 0}, {5, 0}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.earlier_count);
        std::vector<uint8_t> earlier(1 + c.earlier_count, 0);
        earlier[0] = static_cast<uint8_t>(c.earlier_count);
        park(earlier);
        // Heap buffer of exactly the encoder's size: a sanitizer build
        // reports any read beyond it.
        std::vector<uint8_t> out(129);
        ASSERT_EQ(encode_track("12345", out.data(), 5, 1, 11, 15), 7); // 40 bits: byte 5
        int zeros = 0;
        int value = 0;
        for (int calls = 0; calls < 300 && (value = get_trackbyte(8, 0)) == 0; ++calls)
            ++zeros;
        EXPECT_EQ(value, 255);
        EXPECT_EQ(zeros, c.zero_bytes);
        EXPECT_EQ(get_trackbyte(8, 0), 255);
    }
}

// The encoder's working position: "1" with sentinels 1 and 2 at width 4 is
// 16 bits, so the next character starts at data byte 2 (raw byte 3).
// The reentrant forms give the shared forms' results and bytes, and leave
// the shared cursor where the last shared call put it, from any thread.
TEST(ReentrantCodec, SameBytesAndTheSharedCursorStays) {
    char text[256];
    ASSERT_EQ(decode_track(text, track_with_tail.data(), 5, 1, 11, 15), 4);
    EXPECT_EQ(get_trackbyte(5, 1), 3);

    auto other = read_layout(5, 1, framed(11, {7, 8, 9}, 15));
    char a[256], b[256];
    std::memset(a, 0x5A, sizeof a);
    std::memset(b, 0x5A, sizeof b);
    EXPECT_EQ(tolvex::codec::decode_track_reentrant(a, other.data(), 5, 1, 11, 15), 5);
    uint8_t enc_a[129], enc_b[129];
    std::memset(enc_a, 0xA5, sizeof enc_a);
    std::memset(enc_b, 0xA5, sizeof enc_b);
    EXPECT_EQ(tolvex::codec::encode_track_reentrant("4242", enc_a, 5, 1, 11, 15), 6);
    // The shared cursor reads on from the shared decode above.
    EXPECT_EQ(get_trackbyte(5, 1), 4);

    EXPECT_EQ(decode_track(b, other.data(), 5, 1, 11, 15), 5);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(encode_track("4242", enc_b, 5, 1, 11, 15), 6);
    EXPECT_EQ(std::memcmp(enc_a, enc_b, sizeof enc_a), 0);
}

} // namespace
