// Format detection and the licence layouts through the card library's C
// interface: a backward swipe found and its bits laid out so that the
// codec reads them, the dump kept last whatever the room, and bad
// arguments refused.
#include "codec/track_codec.h"
#include "tolvex_card.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// ";0123456789?" in the ISO track 2 format swiped backwards, in `n` raw
// bytes: the encoder's stream (bit k of its byte i is stream bit 8i + k),
// blank stripe after it, all read from the far end.
std::string backward_track(unsigned char* raw, int n) {
    uint8_t encoded[tolvex::codec::encoded_track_size];
    EXPECT_GT(tolvex::codec::encode_track("0123456789", encoded, 5, 1, 11, 15), 0);
    std::memset(raw, 0, static_cast<size_t>(n));
    for (int i = 0; i < encoded[0]; ++i)
        for (int k = 0; k < 8; ++k)
            if (encoded[1 + i] & (1 << k)) {
                const int at = 8 * n - 1 - (8 * i + k);
                raw[at / 8] = static_cast<unsigned char>(raw[at / 8] | (0x80 >> (at % 8)));
            }
    return ";0123456789?";
}

TEST(DetectApi, FindsABackwardSwipeAndLaysItOutForTheDecoder) {
    unsigned char raw[40];
    const std::string text = backward_track(raw, sizeof raw);
    tolvex_card_reading readings[TOLVEX_CARD_DETECT_MAX];
    int count = 0;
    ASSERT_EQ(tolvex_card_detect(raw, sizeof raw, readings, TOLVEX_CARD_DETECT_MAX, &count),
              TOLVEX_CARD_OK);
    ASSERT_GE(count, 2);
    const tolvex_card_reading& best = readings[0];
    EXPECT_EQ(best.found, 1);
    EXPECT_EQ(best.direction, TOLVEX_CARD_BACKWARD);
    EXPECT_STREQ(best.text, text.c_str());
    EXPECT_EQ(best.text_length, static_cast<int>(text.size()));
    EXPECT_STREQ(best.description, "5-bit, odd parity, swiped backwards, LRC ok");
    EXPECT_EQ(best.failed, 0u);
    EXPECT_EQ(readings[count - 1].format.width, 8);

    unsigned char aligned[sizeof raw + 1];
    ASSERT_EQ(tolvex_card_detect_bits(raw, sizeof raw, best.direction, best.start_bit, aligned,
                                      sizeof aligned),
              TOLVEX_CARD_OK);
    char decoded[tolvex::codec::decoded_text_size];
    EXPECT_EQ(tolvex::codec::decode_track(decoded, aligned, best.format.width, best.format.parity,
                                          best.format.start_sentinel, best.format.end_sentinel),
              static_cast<int>(text.size()));
    EXPECT_EQ(decoded, text);

    // Room for two: the best and the dump.
    ASSERT_EQ(tolvex_card_detect(raw, sizeof raw, readings, 2, &count), TOLVEX_CARD_OK);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(readings[0].text, text.c_str());
    EXPECT_EQ(readings[1].format.width, 8);
    // Room for one: the best.
    ASSERT_EQ(tolvex_card_detect(raw, sizeof raw, readings, 1, &count), TOLVEX_CARD_OK);
    EXPECT_STREQ(readings[0].text, text.c_str());
}

TEST(DetectApi, RefusesBadArguments) {
    unsigned char raw[256] = {};
    tolvex_card_reading r;
    int count = 5;
    EXPECT_EQ(tolvex_card_detect(raw, 0, &r, 1, &count), TOLVEX_CARD_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(tolvex_card_detect(nullptr, 1, &r, 1, &count), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_detect(raw, 256, &r, 1, &count), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_detect(raw, 10, &r, 0, &count), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_detect(raw, 10, &r, 1, nullptr), TOLVEX_CARD_ARGUMENT);
    unsigned char out[11];
    EXPECT_EQ(tolvex_card_detect_bits(raw, 10, 2, 0, out, sizeof out), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_detect_bits(raw, 10, 0, 81, out, sizeof out), TOLVEX_CARD_ARGUMENT);
    EXPECT_EQ(tolvex_card_detect_bits(raw, 10, 0, 0, out, 10), TOLVEX_CARD_SMALL_BUFFER);
}

TEST(DetectApi, LicenceFields) {
    tolvex_card_aamva f;
    ASSERT_EQ(tolvex_card_aamva_fields(2, ";6360231234567890=271219900115=?", 0, &f), 1);
    EXPECT_STREQ(f.layout, "aamva-track2");
    ASSERT_EQ(f.count, 4);
    EXPECT_STREQ(f.fields[1].name, "licence_number");
    EXPECT_STREQ(f.fields[1].value, "**********");
    EXPECT_STREQ(f.fields[3].value, "********");
    ASSERT_EQ(tolvex_card_aamva_fields(2, ";6360231234567890=271219900115=?",
                                       TOLVEX_CARD_SHOW_PRIVATE, &f),
              1);
    EXPECT_STREQ(f.fields[3].value, "19900115");
    EXPECT_EQ(tolvex_card_aamva_fields(2, ";4000001234567899=2912101?", 0, &f), 0);
    EXPECT_EQ(tolvex_card_aamva_fields(4, ";1?", 0, &f), TOLVEX_CARD_ARGUMENT);
    char masked[64];
    ASSERT_EQ(tolvex_card_masked_text(2, ";6360231234567890=271219900115=?", masked, sizeof masked),
              TOLVEX_CARD_OK);
    EXPECT_STREQ(masked, ";636023**********=2712********=?");
}

} // namespace
