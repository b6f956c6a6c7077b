// MSR_DecodeTrack's results and texts, byte for byte, with guard bytes after
// the text buffer. Raw buffers are heap copies of exactly count + 1 bytes,
// so that a sanitizer build also catches a read past the data.
#include "codec/track_codec.h"
#include "tests/support/codec_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tolvex::test;
using tolvex::codec::decode_track;

namespace {

struct DecodeCase {
    const char* name;
    std::vector<uint8_t> raw;
    int width, parity, start, end;
    int result;
    std::string text;
    int text_size; // the buffer the caller is told to provide
};

const std::string read_error = "Read error";

// The five-bit track ";12345?" with its LRC, parity odd; two zero bytes
// follow the stream.
const std::vector<uint8_t> digits5 = hex("07 D4 11 92 57 F5 00 00");

std::vector<uint8_t> with_count(std::vector<uint8_t> raw, int count) {
    raw[0] = static_cast<uint8_t>(count);
    raw.resize(count + 1);
    return raw;
}

void run(const DecodeCase& c) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.raw.size(), size_t(c.raw[0]) + 1) << "fixture: raw must be exactly count + 1";
    const std::vector<uint8_t> raw = c.raw;
    Guarded text(c.text_size);
    const int result = decode_track(text.text(), raw.data(), c.width, c.parity, c.start, c.end);
    EXPECT_EQ(result, c.result);
    const std::string want = c.text + '\0';
    ASSERT_LE(int(want.size()), c.text_size) << "fixture: text does not fit its buffer";
    EXPECT_EQ(std::string(text.text(), want.size()), want);
    EXPECT_TRUE(text.guard_intact());
    EXPECT_EQ(raw, c.raw) << "the raw buffer is input only";
}

TEST(DecodeTrack, EdgeCaseTable) {
    const std::vector<DecodeCase> cases = {
        {"width 8 trims trailing zero bytes", hex("03 80 40 00"), 8, 0, 0, 0, 1, "8040", 7},
        {"width 8 keeps one zero byte", hex("03 00 00 00"), 8, 0, 0, 0, 1, "00", 7},
        {"width 8 keeps inner zero bytes", hex("03 00 80 00"), 8, 0, 0, 0, 1, "0080", 7},
        {"width 8 upper-case digits", hex("02 AB 0F"), 8, 1, 11, 15, 1, "AB0F", 5},
        {"width 5 odd parity", digits5, 5, 1, 11, 15, 7, ";12345?", 256},
        {"LRC ends on the last bit of the data", with_count(digits5, 5), 5, 1, 11, 15, -1,
         read_error, 256},
        {"one zero byte after the LRC is enough", with_count(digits5, 6), 5, 1, 11, 15, 7,
         ";12345?", 256},
        {"no parity check: end sentinel reads as 31", digits5, 5, 0, 11, 15, -1, read_error, 256},
        {"parity error in the first data character", hex("07 D4 10 92 57 F5 00 00"), 5, 1, 11, 15,
         -1, read_error, 256},
        {"leading zero bits are not skipped", hex("08 1A 82 32 4A FE A0 00 00"), 5, 1, 11, 15, -1,
         read_error, 256},
        {"width 5 accepts start code 13", hex("05 B4 11 F8 00 00"), 5, 1, 11, 15, 4, "=12?", 256},
        {"width 7 odd parity", hex("06 A3 0D 1F C9 80 00"), 7, 1, 5, 31, 4, "%AB?", 256},
        {"encoder bit order read without reversal", hex("07 2B 88 49 EA AF 00 00"), 5, 1, 11, 15,
         -1, read_error, 256},
    };
    for (const auto& c : cases)
        run(c);
}

// Cases built from character values, to reach each way a track can end.
TEST(DecodeTrack, TrackStructure) {
    const std::vector<DecodeCase> cases = {
        {"width 5 ends at 15 whatever the end sentinel", read_layout(5, 1, framed(11, {1, 2}, 15)),
         5, 1, 11, 0, 4, ";12?", 256},
        {"width 5 takes the caller's start sentinel", read_layout(5, 1, framed(2, {1}, 15)), 5, 1,
         2, 15, 3, "21?", 256},
        {"width 4 has no extra start codes", read_layout(4, 0, framed(13, {1}, 15)), 4, 0, 11, 15,
         -1, read_error, 256},
        {"width 6 has no extra end code", read_layout(6, 0, framed(1, {15, 2}, 3)), 6, 0, 1, 3, 4,
         "!/\"#", 256},
        {"width 4 odd parity", read_layout(4, 1, framed(3, {1, 2}, 7)), 4, 1, 3, 7, 4, "3127", 256},
        {"width 6 even parity", read_layout(6, 2, framed(5, {17, 18}, 31)), 6, 2, 5, 31, 4, "%12?",
         256},
        {"width 7 even parity", read_layout(7, 2, framed(5, {40, 37}, 31)), 7, 2, 5, 31, 4, "%HE?",
         256},
        {"parity mode 3 checks nothing and keeps all bits",
         read_layout(7, 3, framed(5, {0x7F}, 31)), 7, 3, 5, 31, 3, "%\x9F?", 256},
        {"start sentinel alone, then end of data", read_layout(5, 1, {11}, 0), 5, 1, 11, 15, -1,
         read_error, 256},
        {"no end sentinel before the end of data", read_layout(5, 1, {11, 1, 2, 3}), 5, 1, 11, 15,
         -1, read_error, 256},
        {"LRC mismatch", read_layout(5, 1, {11, 1, 15, 11 ^ 1 ^ 15 ^ 4}), 5, 1, 11, 15, -1,
         read_error, 256},
        {"parity error in the LRC character",
         [] {
             auto raw = read_layout(5, 1, framed(11, {1}, 15));
             raw[3] ^= 0x80; // stream bit 16, inside the LRC (bits 15 to 19)
             return raw;
         }(),
         5, 1, 11, 15, -1, read_error, 256},
        {"missing LRC character", read_layout(5, 1, {11, 1, 15}), 5, 1, 11, 15, -1, read_error,
         256},
        {"start sentinel with a parity error", read_layout(5, 2, framed(11, {1}, 15)), 5, 1, 11, 15,
         -1, read_error, 256},
    };
    for (const auto& c : cases)
        run(c);
}

// Decisions for arguments that have no meaning of their own.
TEST(DecodeTrack, ArgumentsOutsideTheirRange) {
    std::vector<DecodeCase> cases;
    for (int width : {0, 3, 4, 5, 6, 7, 8, 9, 255, -1})
        cases.push_back(
            {"count 0 comes first, for every width", hex("00"), width, 1, 11, 15, 0, "No data", 8});
    for (int width : {0, 1, 3, 9, 16, 255, -1, 1000})
        cases.push_back(
            {"width without characters", digits5, width, 1, 11, 15, -1, read_error, 256});
    cases.push_back(
        {"width counts by its low 8 bits", digits5, 256 + 5, 1, 11, 15, 7, ";12345?", 256});
    cases.push_back({"width 8 by its low 8 bits", hex("01 5A"), 0x7F08, 0, 0, 0, 1, "5A", 3});
    cases.push_back(
        {"parity counts by its low 8 bits", digits5, 5, 256 + 1, 11, 15, 7, ";12345?", 256});
    cases.push_back({"parity 256 is no check", digits5, 5, 256, 11, 15, -1, read_error, 256});
    cases.push_back({"sentinels count by their low 8 bits", read_layout(7, 1, framed(5, {33}, 31)),
                     7, 1, 0x7705, -225, 3, "%A?", 256});
    for (const auto& c : cases)
        run(c);
}

// The text position is 8-bit: 255 characters fill the 256-byte text with
// its NUL, a 256th character is refused before it is stored.
TEST(DecodeTrack, LongTracks) {
    auto track = [](int characters) {
        return read_layout(4, 0, framed(11, std::vector<int>(characters - 2, 1), 15));
    };
    DecodeCase longest{"255 characters", track(255), 4, 0, 11, 15, 255, "", 256};
    longest.text = ";" + std::string(253, '1') + "?";
    run(longest);
    run({"256 characters", track(256), 4, 0, 11, 15, -1, read_error, 256});
    // 255 data bytes of width-4 characters and no end sentinel: the text
    // limit is reached before the data ends.
    std::vector<uint8_t> endless(256, 0x11);
    endless[0] = 255;
    endless[1] = 0xD1; // start sentinel 11, then characters of value 8
    run({"no end sentinel in 510 characters", endless, 4, 0, 11, 15, -1, read_error, 256});
}

TEST(DecodeTrack, NullPointersWriteNothing) {
    Guarded text(256);
    const std::vector<uint8_t> raw = digits5;
    EXPECT_EQ(decode_track(nullptr, raw.data(), 5, 1, 11, 15), -1);
    EXPECT_EQ(decode_track(text.text(), nullptr, 5, 1, 11, 15), -1);
    EXPECT_EQ(decode_track(text.text(), nullptr, 8, 1, 11, 15), -1);
    EXPECT_TRUE(text.untouched_from(0));
}

TEST(DecodeTrack, HexDumpFillsItsLargestBuffer) {
    std::vector<uint8_t> raw(256, 0xFF);
    raw[0] = 255;
    run({"255 bytes", raw, 8, 0, 0, 0, 1, std::string(510, 'F'), 511});
}

} // namespace
