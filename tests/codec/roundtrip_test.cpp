// Properties over many random inputs: encoding then decoding (after the bit
// order of each byte is reversed) gives the text back framed by its
// sentinels, and the decoder stays within its buffers on any raw input.
#include "codec/track_codec.h"
#include "tests/support/codec_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace tolvex::test;
using tolvex::codec::decode_track;
using tolvex::codec::encode_track;
using tolvex::codec::get_trackbyte;

namespace {

int offset_of(int width) {
    return width <= 5 ? 48 : 32;
}

// Value bits a character keeps through an encode under this mode: the
// encoder writes a parity bit (or, for modes other than 1 and 2, a zero
// top bit) for widths 5 and 7 only.
int value_bits(int width, int parity) {
    return ((parity & 0xFF) != 0 && (width == 5 || width == 7)) ? width - 1 : width;
}

int max_length(int width) {
    return 1008 / width - 3;
}

TEST(RoundTrip, EncodedTextsDecodeBack) {
    std::mt19937 rng(20240611);
    // Parity 1 and 2 round-trip only where the encoder writes parity bits.
    const struct {
        int width, parity;
    } modes[] = {{4, 0}, {5, 0}, {6, 0}, {7, 0}, {4, 3}, {5, 3},    {6, 3},
                 {7, 3}, {5, 1}, {5, 2}, {7, 1}, {7, 2}, {7, 0x101}};
    for (const auto& m : modes) {
        const int bits = value_bits(m.width, m.parity);
        std::uniform_int_distribution<int> value(0, (1 << bits) - 1);
        for (int round = 0; round < 300; ++round) {
            const int start = value(rng);
            const int end = value(rng);
            // Lengths from 0 to the capacity, the capacity itself often.
            std::uniform_int_distribution<int> len(0, max_length(m.width));
            const int length = round % 10 == 0 ? max_length(m.width) : len(rng);
            std::string text;
            while (int(text.size()) < length) {
                const int v = value(rng);
                // The decoder ends a width-5 track at 15 whatever the end
                // sentinel is.
                if (v == end || (m.width == 5 && v == 15))
                    continue;
                text += static_cast<char>(offset_of(m.width) + v);
            }
            SCOPED_TRACE(testing::Message()
                         << "width " << m.width << " parity " << m.parity << " sentinels " << start
                         << "," << end << " text \"" << text << "\"");

            Guarded raw(129);
            const int count = encode_track(text.c_str(), raw.data(), m.width, m.parity, start, end);
            ASSERT_TRUE(raw.guard_intact());
            ASSERT_EQ(count, raw[0]);
            std::vector<uint8_t> reread(raw.data(), raw.data() + 1 + raw[0]);
            for (size_t i = 1; i < reread.size(); ++i)
                reread[i] = reversed(reread[i]);

            Guarded decoded(256);
            const int result =
                decode_track(decoded.text(), reread.data(), m.width, m.parity, start, end);
            ASSERT_TRUE(decoded.guard_intact());
            if (text.empty()) {
                EXPECT_EQ(count, 0);
                EXPECT_EQ(result, 0);
                EXPECT_STREQ(decoded.text(), "No data");
                continue;
            }
            // Only the end of the stream counts: at most two bytes follow it.
            EXPECT_EQ(count, ((length + 3) * m.width) / 8 + 2);
            const std::string want =
                char(offset_of(m.width) + start) + text + char(offset_of(m.width) + end);
            EXPECT_EQ(result, int(want.size()));
            EXPECT_EQ(std::string(decoded.text()), want);
        }
    }
}

TEST(RoundTrip, HexadecimalDumpsEncodeToReversedBytes) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 300; ++round) {
        const int n = 1 + round % 255;
        std::vector<uint8_t> raw(1 + n);
        raw[0] = static_cast<uint8_t>(n);
        for (int i = 1; i <= n; ++i)
            raw[i] = static_cast<uint8_t>(byte(rng));
        raw[n] |= 1; // no trailing zero byte to trim
        Guarded dump(2 * n + 1);
        ASSERT_EQ(decode_track(dump.text(), raw.data(), 8, 0, 0, 0), 1);
        ASSERT_TRUE(dump.guard_intact());
        Guarded out(n < 128 ? 128 : n + 1);
        ASSERT_EQ(encode_track(dump.text(), out.data(), 8, 0, 0, 0), n);
        ASSERT_TRUE(out.guard_intact());
        for (int i = 1; i <= n; ++i)
            ASSERT_EQ(out[i], reversed(raw[i])) << "byte " << i;
    }
}

// Random raw buffers, some of them damaged encoder output so that the
// decoder also gets deep into long tracks: it returns one of its results,
// writes within its stated text size, leaves the input alone, and
// get_trackbyte after it ends without reading past the data.
TEST(DecoderOnAnyInput, StaysWithinItsBuffers) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> small(0, 9);
    for (int round = 0; round < 4000; ++round) {
        const int width = small(rng);
        const int parity = small(rng) % 4;
        const int start = byte(rng) % 16, end = byte(rng) % 16;
        std::vector<uint8_t> raw;
        if (round % 2 == 0 && width >= 4 && width <= 7) {
            std::string text(byte(rng) % (max_length(width) + 1), '\0');
            for (auto& ch : text)
                ch = static_cast<char>(offset_of(width) + byte(rng) % 16);
            uint8_t encoded[129];
            encode_track(text.c_str(), encoded, width, parity, start, end);
            raw.assign(encoded, encoded + 1 + encoded[0]);
            for (size_t i = 1; i < raw.size(); ++i)
                raw[i] = reversed(raw[i]);
            if (raw.size() > 1 && round % 4 == 0) // one flipped bit
                raw[1 + byte(rng) % (raw.size() - 1)] ^= static_cast<uint8_t>(1 << (byte(rng) % 8));
        } else {
            raw.resize(1 + byte(rng));
            for (auto& b : raw)
                b = static_cast<uint8_t>(byte(rng));
            raw[0] = static_cast<uint8_t>(raw.size() - 1);
        }
        SCOPED_TRACE(testing::Message()
                     << "round " << round << " width " << width << " parity " << parity << " raw "
                     << hex_string(raw.data(), int(raw.size())));
        const auto input = raw;
        const int size = width == 8 ? std::max(8, 2 * raw[0] + 1) : 256;
        Guarded text(size);
        const int result = decode_track(text.text(), raw.data(), width, parity, start, end);
        ASSERT_TRUE(text.guard_intact());
        ASSERT_EQ(raw, input);
        const void* nul = std::memchr(text.text(), 0, size);
        ASSERT_NE(nul, nullptr) << "text without its NUL";
        const size_t length = static_cast<const char*>(nul) - text.text();
        if (raw[0] == 0) {
            ASSERT_EQ(result, 0);
        } else if (width == 8) {
            ASSERT_EQ(result, 1);
        } else if (result == -1) {
            ASSERT_STREQ(text.text(), "Read error");
        } else {
            ASSERT_GE(result, 2);
            ASSERT_LE(result, 255);
            ASSERT_EQ(length, size_t(result));
        }
        if (raw[0] == 0 || width < 4 || width > 7)
            continue; // the cursor is not on this buffer
        int reads = 0;
        while (get_trackbyte(4, 0) != 255 && reads < 1000)
            ++reads;
        ASSERT_LT(reads, 1000);
        ASSERT_EQ(get_trackbyte(1, 0), 255);
    }
}

} // namespace
