// The view of a read (card/track_view.h), which every display of a card
// formats: an account number of one track masked in another's text, the
// fields whole and masked, the raw bits that hold masked characters, and
// the format found from raw bits that do not decode in the track's own,
// whose LRC the ISO fields then report.
#include "card/card_image.h"
#include "card/track_view.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

using tolvex::card::CardView;
using tolvex::card::TrackSource;
using tolvex::card::view_card;

CardView texts(const char* t1, const char* t2, const char* t3) {
    const TrackSource s[3] = {{1, t1}, {2, t2}, {3, t3}};
    return view_card(s);
}

TEST(TrackView, AccountNumbersOfOtherTracksAreMaskedInEachText) {
    const struct {
        const char* tracks[3];
        const char* own[3];  // text_masked: the track's own rules
        const char* card[3]; // text_masked_card: and the other tracks' account numbers
    } cases[] = {
        // Twelve digits on track 1 are too short to be masked by their
        // shape where they stand on tracks 2 and 3; track 2's own "99"
        // goes from track 3 too.
        {{"%B123456789012^CROSS/CARD^2512101?", ";99=123456789012=88?", ";0199123456789012?"},
         {"%B123456**9012^CROSS/CARD^2512101?", ";**=123456789012=88?", ";0199123456789012?"},
         {"%B123456**9012^CROSS/CARD^2512101?", ";**=123456**9012=88?", ";01**123456**9012?"}},
        // A track in no layout keeps its text until another track's fields
        // name the number.
        {{"%ANO LAYOUT 4012?", ";4012=2512?", ";014012=4012?"},
         {"%ANO LAYOUT 4012?", ";****=2512?", ";**4012=4012?"},
         {"%ANO LAYOUT ****?", ";****=2512?", ";******=****?"}},
        // A licence's number is no account number: the other tracks keep it.
        {{"%B4000001234567899^SAMPLE/CARD^2912101?", ";6360231234567890=271219900115=?", ""},
         {"%B400000******7899^SAMPLE/CARD^2912101?", ";636023**********=2712********=?", ""},
         {"%B400000******7899^SAMPLE/CARD^2912101?", ";636023**********=2712********=?", ""}},
    };
    for (const auto& c : cases) {
        const CardView v = texts(c.tracks[0], c.tracks[1], c.tracks[2]);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(c.tracks[i]);
            EXPECT_EQ(v.tracks[i].text, c.tracks[i]);
            EXPECT_EQ(v.tracks[i].text_masked, c.own[i]);
            EXPECT_EQ(v.tracks[i].text_masked_card, c.card[i]);
        }
    }
}

TEST(TrackView, FieldsWholeAndMasked) {
    const CardView v = texts("%B4000001234567899^SAMPLE/CARD^2912101?",
                             ";6360231234567890=271219900115=?", ";123?");
    const auto& bank = v.tracks[0];
    ASSERT_TRUE(bank.iso && bank.iso_masked);
    EXPECT_EQ(bank.iso->pan, "4000001234567899");
    EXPECT_EQ(bank.iso_masked->pan, "400000******7899");
    EXPECT_FALSE(bank.iso->lrc_ok); // a text read: the LRC is not known
    EXPECT_FALSE(bank.aamva || bank.detected);
    const auto& licence = v.tracks[1];
    ASSERT_TRUE(licence.aamva && licence.aamva_masked);
    EXPECT_FALSE(licence.iso || licence.iso_masked);
    EXPECT_EQ(*licence.aamva->get("date_of_birth"), "19900115");
    EXPECT_EQ(*licence.aamva_masked->get("date_of_birth"), "********");
    EXPECT_FALSE(v.tracks[2].iso || v.tracks[2].aamva);
    EXPECT_TRUE(v.tracks[0].raw_hidden.empty() && v.tracks[0].raw_masked.empty());
}

// The sample card's track 2 swiped backwards (tests/data/cards): it does not
// decode forwards, and its format is found from the bits.
TEST(TrackView, RawBitsDetectedHiddenAndTheirLrc) {
    std::vector<uint8_t> raw;
    ASSERT_TRUE(
        tolvex::image::parse_hex("0000000000 0037e18044 1c89b9ca0f 6a92620c21 08408b0000", raw));
    const std::vector<uint8_t> none;
    const TrackSource s[3] = {{1, "", &none, 0}, {2, "", &raw, -1}, {3, "", nullptr, 0}};
    const CardView v = view_card(s);
    const auto& t = v.tracks[1];
    ASSERT_TRUE(t.detected);
    EXPECT_TRUE(t.detected->clean());
    EXPECT_TRUE(t.detected->backward);
    EXPECT_EQ(t.text, ";4000001234567899=2912101?");
    EXPECT_EQ(t.detected_text_masked, ";400000******7899=2912101?");
    ASSERT_TRUE(t.iso && t.iso_masked);
    EXPECT_EQ(t.iso->lrc_ok, true); // the detection checked it
    EXPECT_EQ(t.iso_masked->lrc_ok, true);
    ASSERT_EQ(t.raw_hidden.size(), raw.size() * 8);
    // The six masked digits, five bits each.
    EXPECT_EQ(std::count(t.raw_hidden.begin(), t.raw_hidden.end(), true), 6 * 5);
    EXPECT_EQ(t.raw_masked.size(), raw.size() * 2);
    EXPECT_NE(t.raw_masked.find("**"), std::string::npos);
    EXPECT_NE(t.raw_masked, tolvex::image::to_hex(raw));
    // A blank raw track: nothing detected, nothing hidden.
    EXPECT_FALSE(v.tracks[0].detected);
    EXPECT_EQ(v.tracks[0].text, "");
    // A raw track that decoded has its LRC from the decoder.
    const std::string text = ";4000001234567899=2912101?";
    const TrackSource d[3] = {{1, ""}, {2, text, &raw, static_cast<int>(text.size())}, {3, ""}};
    const CardView decoded = view_card(d);
    EXPECT_FALSE(decoded.tracks[1].detected);
    ASSERT_TRUE(decoded.tracks[1].iso);
    EXPECT_EQ(decoded.tracks[1].iso->lrc_ok, true);
    const TrackSource f[3] = {{1, ""}, {2, text, &raw, -1}, {3, ""}};
    ASSERT_TRUE(view_card(f).tracks[1].iso);
    EXPECT_EQ(view_card(f).tracks[1].iso->lrc_ok, false);
}

// A short track fits its strings into the view itself (no heap block for
// the tools' heap to wipe): the view wipes them when it ends.
TEST(TrackView, WipesItsCopiesWhenItEnds) {
    alignas(CardView) unsigned char room[sizeof(CardView)];
    const TrackSource s[3] = {{1, ""}, {2, ";7391=2512?"}, {3, ""}};
    CardView* v = new (room) CardView(view_card(s));
    ASSERT_TRUE(v->tracks[1].iso);
    ASSERT_EQ(v->tracks[1].iso->pan, "7391");
    auto holds = [&](const char* what) {
        const size_t n = std::strlen(what);
        for (size_t at = 0; at + n <= sizeof room; ++at)
            if (std::memcmp(room + at, what, n) == 0)
                return true;
        return false;
    };
    ASSERT_TRUE(holds("7391=2512"));
    v->~CardView();
    EXPECT_FALSE(holds("7391=2512"));
    EXPECT_FALSE(holds("7391"));
}

} // namespace
