// MSR_EncodeTrack's results and raw buffers, byte for byte: the bytes it
// produces, the bytes it must clear, and guard bytes it must not touch.
#include "codec/track_codec.h"
#include "tests/support/codec_fixtures.h"

#include <gtest/gtest.h>

using namespace tolvex::test;
using tolvex::codec::decode_track;
using tolvex::codec::encode_track;

namespace {

struct EncodeCase {
    const char* name;
    std::string text;
    int width, parity, start, end;
    int result;
    std::string bytes; // from byte 0, in hex
    int buffer;        // bytes the caller provides
    int cleared_to;    // bytes after `bytes` up to here are zero
};

constexpr int track = 129; // the encoder's buffer for widths 4 to 7
const char* const blank = "00";

void run(const EncodeCase& c) {
    SCOPED_TRACE(c.name);
    Guarded raw(c.buffer);
    EXPECT_EQ(encode_track(c.text.c_str(), raw.data(), c.width, c.parity, c.start, c.end),
              c.result);
    const std::vector<uint8_t> want = hex(c.bytes);
    EXPECT_EQ(hex_string(raw.data(), int(want.size())), c.bytes);
    for (int i = int(want.size()); i < c.cleared_to; ++i)
        ASSERT_EQ(raw[i], 0) << "byte " << i;
    EXPECT_TRUE(raw.guard_intact());
}

TEST(EncodeTrack, EdgeCaseTable) {
    const std::vector<EncodeCase> cases = {
        {"40 bits, two zero bytes follow", "12345", 5, 1, 11, 15, 7, "07 2B 88 49 EA AF 00 00",
         track, track},
        {"35 bits", "1234", 5, 1, 11, 15, 6, "06 2B 88 49 3E 04 00", track, track},
        {"width 5 without parity", "12", 5, 0, 11, 15, 5, "05 2B 88 77 00 00", track, track},
        {"parity mode 3 writes a zero top bit", "12", 5, 3, 11, 15, 5, "05 2B 88 77 00 00", track,
         track},
        {"width 4", "12", 4, 0, 11, 15, 4, "04 1B F2 07 00", track, track},
        {"width 7 odd parity", "AB", 7, 1, 5, 31, 6, "06 C5 B0 F8 93 01 00", track, track},
        {"width 7 even parity", "HELLO", 7, 2, 5, 31, 9, "09 05 54 99 CD 7E 7F F1 00 00", track,
         track},
        {"width 6 without parity", "AB", 6, 0, 5, 31, 5, "05 45 28 7E 19 00", track, track},
        {"width 6 has no parity bit", "AB", 6, 1, 5, 31, 5, "05 45 28 7E 19 00", track, track},
        {"a space below the offset becomes value 0", "1 2", 5, 1, 11, 15, 5, "05 2B 40 F1 0F 00",
         track, track},
        {"width 8", "0102", 8, 0, 0, 0, 2, "02 80 40", 128, 128},
        {"width 8 ignores an odd last digit", "01020", 8, 0, 0, 0, 2, "02 80 40", 128, 128},
        {"width 8 lower-case digits", "aF", 8, 0, 0, 0, 1, "01 F5", 128, 128},
        {"width 8 non-digits count as 0", "zz", 8, 0, 0, 0, 1, "01 00", 128, 128},
        {"width 8 single digit", "7", 8, 0, 0, 0, 0, blank, 128, 128},
    };
    for (const auto& c : cases)
        run(c);
}

TEST(EncodeTrack, TextIsNotValidated) {
    const std::vector<EncodeCase> cases = {
        {"width 4 has no parity bit", "12", 4, 1, 11, 15, 4, "04 1B F2 07 00", track, track},
        {"width 5 even parity", "12", 5, 2, 11, 15, 5, "05 3B CA 77 01 00", track, track},
        {"a character equal to the end sentinel", "?", 5, 1, 11, 15, 4, "04 EB FF 05 00", track,
         track},
        {"an 8-bit character keeps its low bits", "\xE0", 7, 0, 5, 31, 5, "05 05 E0 47 0B 00",
         track, track},
        {"arguments count by their low 8 bits", "12345", 256 + 5, 512 + 1, 256 + 11, -241, 7,
         "07 2B 88 49 EA AF 00 00", track, track},
    };
    for (const auto& c : cases)
        run(c);
}

// An empty text sets the count to 0 and touches nothing else, whatever the
// other arguments.
TEST(EncodeTrack, EmptyText) {
    for (int width : {4, 5, 6, 7, 8, 0, 3, 9, -1}) {
        SCOPED_TRACE(width);
        Guarded raw(track);
        EXPECT_EQ(encode_track("", raw.data(), width, 1, 11, 15), 0);
        EXPECT_EQ(raw[0], 0);
        EXPECT_TRUE(raw.untouched_from(1));
    }
}

// Refused: result -1, the buffer blank (count 0, bytes 0 to 127 cleared) so
// that writing it leaves a track empty instead of truncating it.
TEST(EncodeTrack, RefusedTexts) {
    std::vector<EncodeCase> cases;
    for (int width : {0, 1, 3, 9, 255, -1, 1000})
        cases.push_back(
            {"width without characters", "12", width, 1, 11, 15, -1, blank, track, 128});
    const int longest[] = {249, 198, 165, 141}; // widths 4 to 7
    for (int width = 4; width <= 7; ++width)
        for (int extra : {1, 2, 1000})
            cases.push_back({"text beyond 1008 bits", std::string(longest[width - 4] + extra, '1'),
                             width, 1, 11, 15, -1, blank, track, 128});
    cases.push_back(
        {"256 hexadecimal bytes", std::string(512, 'F'), 8, 0, 0, 0, -1, blank, 1 + 256, 128});
    cases.push_back({"far too many hexadecimal digits", std::string(1001, 'F'), 8, 0, 0, 0, -1,
                     blank, 1 + 500, 128});
    for (const auto& c : cases)
        run(c);
}

// The longest texts fill the stream exactly or nearly; decoded after the
// bit order is reversed they come back whole.
TEST(EncodeTrack, LongestTextsFit) {
    struct Case {
        int width, parity, length, count;
    };
    const Case cases[] = {{4, 0, 249, 128}, {5, 1, 198, 127}, {6, 0, 165, 128}, {7, 2, 141, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        const std::string text(c.length, '3');
        Guarded raw(track);
        ASSERT_EQ(encode_track(text.c_str(), raw.data(), c.width, c.parity, 1, 2), c.count);
        EXPECT_EQ(raw[0], c.count);
        EXPECT_TRUE(raw.guard_intact());
        std::vector<uint8_t> reread(raw.data(), raw.data() + 1 + c.count);
        for (int i = 1; i <= c.count; ++i)
            reread[i] = reversed(reread[i]);
        char decoded[256];
        const char offset = c.width <= 5 ? '0' : ' ';
        ASSERT_EQ(decode_track(decoded, reread.data(), c.width, c.parity, 1, 2), c.length + 2);
        EXPECT_EQ(std::string(decoded), char(offset + 1) + text + char(offset + 2));
    }
}

TEST(EncodeTrack, HexadecimalCapacity) {
    std::string ff128 = "80";
    for (int i = 0; i < 128; ++i)
        ff128 += " FF";
    const std::vector<EncodeCase> cases = {
        {"128 bytes reach past byte 127", std::string(256, 'f'), 8, 0, 0, 0, 128, ff128, 1 + 128,
         1 + 128},
        {"510 digits", std::string(510, '0'), 8, 0, 0, 0, 255, "FF", 1 + 255, 1 + 255},
        {"511 digits: the odd last one is ignored", std::string(511, '0'), 8, 0, 0, 0, 255, "FF",
         1 + 255, 1 + 255},
    };
    for (const auto& c : cases)
        run(c);
}

TEST(EncodeTrack, NullPointersWriteNothing) {
    Guarded raw(track);
    EXPECT_EQ(encode_track(nullptr, raw.data(), 5, 1, 11, 15), -1);
    EXPECT_EQ(encode_track(nullptr, raw.data(), 8, 1, 11, 15), -1);
    EXPECT_TRUE(raw.untouched_from(0));
    EXPECT_EQ(encode_track("12", nullptr, 5, 1, 11, 15), -1);
    EXPECT_EQ(encode_track("", nullptr, 5, 1, 11, 15), -1);
}

// Width 8 takes the text as hexadecimal digit pairs: each character's value
// as the high digit of a byte (a digit's 0 to 15, anything else 0), which the
// writer sends least significant bit first.
TEST(HexDigits, DigitsAndTheirNeighbours) {
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0},    {'9', 9},    {'A', 10},   {'F', 15},   {'a', 10},  {'f', 15},
                 {'/', 0},    {':', 0},    {'@', 0},    {'G', 0},    {'`', 0},   {'g', 0},
                 {'\xB0', 0}, {'\xB9', 0}, {'\xC1', 0}, {'\xE6', 0}, {'\xFF', 0}};
    for (const auto& c : cases) {
        const char text[] = {c.c, '0', '\0'};
        std::vector<uint8_t> raw(129, 0xEE);
        ASSERT_EQ(encode_track(text, raw.data(), 8, 0, 0, 0), 1) << "byte " << int(uint8_t(c.c));
        EXPECT_EQ(raw[1], reversed(static_cast<uint8_t>(16 * c.value)))
            << "byte " << int(uint8_t(c.c));
    }
    // A text ends at its terminator, which is no digit: one digit makes no byte.
    std::vector<uint8_t> raw(129, 0xEE);
    EXPECT_EQ(encode_track("0", raw.data(), 8, 0, 0, 0), 0);
}

} // namespace
