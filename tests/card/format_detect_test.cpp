// Format detection against tracks made for the purpose: each width, parity
// and direction with leading zeros of several lengths must come out first
// as what it was made in, with the text the codec decodes from the same
// bits; one flipped bit is named as a parity error; random bits give no
// reading above the threshold.
#include "card/format_detect.h"
#include "codec/track_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using tolvex::card::DetectCandidate;
using tolvex::card::DetectResult;
using tolvex::card::Direction;

// A small deterministic generator, so that every run makes the same tracks.
struct Lcg {
    uint32_t state;
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
};

const char usual[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ ^=$/-.,";

struct Made {
    std::vector<uint8_t> bytes; // read order
    std::string text;           // start through end sentinel
    std::vector<int> char_bits; // where each character starts, forward
};

// A track of `width`-bit characters in `parity`: "%" or ";" (by width),
// `length` random data characters of the kinds tracks hold (digits,
// capital letters, space, separators), "?", the LRC; `leading` zero
// bits before it and `trailing` after (and more to the end of the byte).
// Backward: the whole bit stream reversed, as a swipe the other way gives.
Made make_track(int width, int parity, int length, int leading, int trailing, bool backward,
                Lcg& rng) {
    const int offset = width <= 5 ? 48 : 32;
    const int data_bits = parity ? width - 1 : width;
    const int start = (width <= 5 ? ';' : '%') - offset;
    const int end = '?' - offset;
    std::vector<int> values{start};
    while (static_cast<int>(values.size()) <= length) {
        const int v = rng.below(1 << data_bits);
        if (v != start && v != end && std::strchr(usual, offset + v) != nullptr)
            values.push_back(v);
    }
    values.push_back(end);
    int lrc = 0;
    for (int v : values)
        lrc ^= v;
    values.push_back(lrc);

    Made m;
    std::vector<int> bits(static_cast<size_t>(leading), 0);
    for (size_t i = 0; i < values.size(); ++i) {
        m.char_bits.push_back(static_cast<int>(bits.size()));
        if (i + 1 < values.size())
            m.text += static_cast<char>(offset + values[i]);
        int ones = 0;
        for (int k = 0; k < data_bits; ++k) {
            const int b = (values[i] >> k) & 1;
            ones += b;
            bits.push_back(b);
        }
        if (parity)
            bits.push_back(parity == 1 ? !(ones & 1) : (ones & 1));
    }
    bits.resize(bits.size() + static_cast<size_t>(trailing), 0);
    bits.resize((bits.size() + 7) / 8 * 8, 0);
    if (backward)
        bits = std::vector<int>(bits.rbegin(), bits.rend());
    m.bytes.assign(bits.size() / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            m.bytes[i / 8] = static_cast<uint8_t>(m.bytes[i / 8] | (0x80 >> (i % 8)));
    return m;
}

std::string describe(const DetectCandidate& c) {
    char text[160];
    tolvex::card::describe(c, text, sizeof text);
    return text;
}

// What the codec decodes from the reading's bits laid out for it.
std::string codec_text(const std::vector<uint8_t>& bytes, const DetectCandidate& c) {
    uint8_t aligned[256];
    tolvex::card::aligned_bits(bytes.data(), bytes.size(), c.direction, c.start_bit, aligned);
    char text[tolvex::codec::decoded_text_size];
    const int r = tolvex::codec::decode_track(text, aligned, c.width, c.parity, c.start_sentinel,
                                              c.end_sentinel);
    return r > 0 ? std::string(text) : "(codec: " + std::string(text) + ")";
}

TEST(FormatDetect, EveryMadeTrackRanksFirstAsWhatItWasMadeIn) {
    Lcg rng{25};
    for (int width : {5, 6, 7}) {
        for (int parity : {1, 2, 0}) {
            for (bool backward : {false, true}) {
                for (int leading : {0, 3, 17, 40}) {
                    const int length = 8 + rng.below(33);
                    const int trailing = 16 + rng.below(40);
                    const Made m =
                        make_track(width, parity, length, leading, trailing, backward, rng);
                    DetectResult r;
                    tolvex::card::detect_format(m.bytes.data(), m.bytes.size(), r);
                    const std::string what =
                        "width " + std::to_string(width) + " parity " + std::to_string(parity) +
                        (backward ? " backward" : " forward") + " leading " +
                        std::to_string(leading) + " length " + std::to_string(length);
                    ASSERT_GT(r.count, 1) << what;
                    const DetectCandidate& best = r.candidates[0];
                    // Without parity a short track has too little to show.
                    if (parity != 0 || length >= 24) {
                        EXPECT_NE(r.found(), nullptr) << what << ": score " << best.score;
                    }
                    EXPECT_EQ(best.width, width) << what << ": " << describe(best);
                    EXPECT_EQ(best.parity, parity) << what << ": " << describe(best);
                    EXPECT_EQ(best.direction, backward ? Direction::backward : Direction::forward)
                        << what;
                    EXPECT_EQ(best.start_bit, leading) << what;
                    EXPECT_EQ(best.text, m.text) << what;
                    EXPECT_EQ(best.failed, 0u) << what << ": " << describe(best);
                    EXPECT_EQ(codec_text(m.bytes, best), m.text) << what;
                    // Every other reading ranks below it.
                    for (int i = 1; i < r.count; ++i)
                        EXPECT_LT(r.candidates[i].score, best.score)
                            << what << ": " << describe(r.candidates[i]);
                }
            }
        }
    }
}

TEST(FormatDetect, NamesTheFormatInWords) {
    Lcg rng{2};
    const Made m = make_track(5, 1, 20, 10, 30, true, rng);
    DetectResult r;
    tolvex::card::detect_format(m.bytes.data(), m.bytes.size(), r);
    ASSERT_NE(r.found(), nullptr);
    EXPECT_EQ(describe(r.candidates[0]), "5-bit, odd parity, swiped backwards, LRC ok");
}

TEST(FormatDetect, OneFlippedBitIsNamedAsAParityError) {
    for (int width : {5, 7}) {
        for (bool backward : {false, true}) {
            Lcg rng{static_cast<uint32_t>(width)};
            Made m = make_track(width, 1, 30, 12, 40, false, rng);
            // Bit 1 of character 6 (a data character): its parity fails,
            // and so does the LRC.
            const int bit = m.char_bits[6] + 1;
            m.bytes[bit / 8] = static_cast<uint8_t>(m.bytes[bit / 8] ^ (0x80 >> (bit % 8)));
            if (backward) {
                std::vector<uint8_t> reversed(m.bytes.size());
                for (size_t i = 0; i < m.bytes.size(); ++i)
                    for (int k = 0; k < 8; ++k)
                        if (m.bytes[i] & (1 << k))
                            reversed[m.bytes.size() - 1 - i] |= static_cast<uint8_t>(0x80 >> k);
                m.bytes = reversed;
            }
            DetectResult r;
            tolvex::card::detect_format(m.bytes.data(), m.bytes.size(), r);
            ASSERT_NE(r.found(), nullptr) << width;
            const DetectCandidate& best = r.candidates[0];
            EXPECT_EQ(best.width, width);
            EXPECT_EQ(best.parity, 1);
            EXPECT_EQ(best.parity_errors, 1);
            EXPECT_EQ(best.first_parity_error, 6);
            EXPECT_EQ(best.failed, tolvex::card::check_parity | tolvex::card::check_lrc)
                << describe(best);
            EXPECT_EQ(describe(best), std::to_string(width) + "-bit, odd parity" +
                                          (backward ? ", swiped backwards" : "") +
                                          ", parity error at character 7, LRC fails");
            // Only the flipped character differs from the text made.
            ASSERT_EQ(std::strlen(best.text), m.text.size());
            for (size_t i = 0; i < m.text.size(); ++i)
                EXPECT_EQ(best.text[i] == m.text[i], i != 6) << i;
        }
    }
}

// Readings that fall far behind stop early; a track whose start is
// damaged must not be one of them.
TEST(FormatDetect, ABurstOfParityErrorsAtTheStartKeepsItsReading) {
    Lcg rng{11};
    Made m = make_track(5, 1, 60, 8, 40, false, rng);
    // Half of the first 18 characters fail: no parity mode looks right
    // there.
    for (int k = 1; k <= 9; ++k) {
        const int bit = m.char_bits[static_cast<size_t>(k)];
        m.bytes[bit / 8] = static_cast<uint8_t>(m.bytes[bit / 8] ^ (0x80 >> (bit % 8)));
    }
    DetectResult r;
    tolvex::card::detect_format(m.bytes.data(), m.bytes.size(), r);
    ASSERT_NE(r.found(), nullptr);
    EXPECT_EQ(describe(r.candidates[0]),
              "5-bit, odd parity, 9 parity errors, the first at character 2, LRC fails");
}

TEST(FormatDetect, RandomBitsFindNoFormat) {
    Lcg rng{7};
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes(static_cast<size_t>(8 + rng.below(248)));
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(rng.next());
        // Half of them noise followed by blank stripe, as a read of a
        // damaged card gives.
        if (round % 2)
            std::fill(bytes.begin() + static_cast<long>(bytes.size() / 2), bytes.end(), 0);
        DetectResult r;
        tolvex::card::detect_format(bytes.data(), bytes.size(), r);
        ASSERT_GT(r.count, 0);
        EXPECT_EQ(r.found(), nullptr) << round << ": " << describe(r.candidates[0]) << " score "
                                      << r.candidates[0].score << " text " << r.candidates[0].text;
        // The dump is always there, last.
        EXPECT_EQ(r.candidates[r.count - 1].width, 8);
    }
}

TEST(FormatDetect, SameBitsSameAnswer) {
    Lcg rng{9};
    const Made m = make_track(7, 2, 25, 5, 20, true, rng);
    DetectResult a, b;
    tolvex::card::detect_format(m.bytes.data(), m.bytes.size(), a);
    tolvex::card::detect_format(m.bytes.data(), m.bytes.size(), b);
    ASSERT_EQ(a.count, b.count);
    for (int i = 0; i < a.count; ++i) {
        EXPECT_EQ(describe(a.candidates[i]), describe(b.candidates[i]));
        EXPECT_EQ(a.candidates[i].score, b.candidates[i].score);
        EXPECT_STREQ(a.candidates[i].text, b.candidates[i].text);
    }
}

TEST(FormatDetect, BlankAndTinyTracks) {
    const uint8_t blank[40] = {};
    DetectResult r;
    tolvex::card::detect_format(blank, sizeof blank, r);
    EXPECT_EQ(r.count, 0);
    tolvex::card::detect_format(nullptr, 10, r);
    EXPECT_EQ(r.count, 0);
    const uint8_t one[1] = {0x01};
    tolvex::card::detect_format(one, 1, r);
    ASSERT_GE(r.count, 1);
    EXPECT_EQ(r.found(), nullptr);
    EXPECT_STREQ(r.candidates[r.count - 1].text, "01");
    // More than a read can hold: the first 255 bytes count.
    std::vector<uint8_t> big(1000, 0xFF);
    tolvex::card::detect_format(big.data(), big.size(), r);
    EXPECT_EQ(std::strlen(r.candidates[r.count - 1].text), 510u);
}

} // namespace
