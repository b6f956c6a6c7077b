// The AAMVA licence layouts on made-up tracks: every field where the layout
// puts it, the licence number and date of birth masked unless asked for,
// and texts that only look like a licence left to be shown as text.
#include "card/aamva.h"
#include "card/iso.h"

#include <gtest/gtest.h>

namespace {

using tolvex::card::AamvaFields;
using tolvex::card::parse_aamva;

// "name=value" for every field, joined by "|".
std::string fields(const AamvaFields& f) {
    std::string s = f.layout;
    for (const auto& field : f.fields)
        s += std::string("|") + field.name + "=" + field.value;
    return s;
}

// Track 3 of a made-up licence, field by field.
const std::string track3 = std::string("%") + "0" + "1" + "94105-1234 " + "C " + "B         " +
                           "M   " + "2" + "507" + "130" + "BRO" + "BLU" + "D1234567  " + "?";

TEST(Aamva, Layouts) {
    const struct {
        int track;
        std::string text;
        const char* masked; // the fields as shown by default; nullptr: no layout
        const char* clear;  // with show_private (nullptr: as masked)
    } cases[] = {
        {1, "%CAANYTOWN^DOE$JANE$Q^123 MAIN ST^?",
         "aamva-track1|state=CA|city=ANYTOWN|name=DOE$JANE$Q|address=123 MAIN ST", nullptr},
        // A city of 13 characters needs no separator; the address may end
        // at the end sentinel.
        {1, "%NYSPRINGFIELDXXDOE$JOHN^1 ELM ST$APT 2?",
         "aamva-track1|state=NY|city=SPRINGFIELDXX|name=DOE$JOHN|address=1 ELM ST$APT 2", nullptr},
        {1, "%B4000001234567899^SAMPLE/CARD^2912101?", nullptr, nullptr}, // a bank card
        {1, "%ca^DOE^1 ELM^?", nullptr, nullptr},                         // no state code
        {1, "%CATOWN-WITHOUT-SEPARATORS-AT-ALL?", nullptr, nullptr},
        {2, ";6360231234567890=271219900115=?",
         "aamva-track2|issuer_number=636023|licence_number=**********|expiry=2712|"
         "date_of_birth=********",
         "aamva-track2|issuer_number=636023|licence_number=1234567890|expiry=2712|"
         "date_of_birth=19900115"},
        // 13 digits and the overflow make one licence number.
        {2, ";6044281234567890123=27121990011545?",
         "aamva-track2|issuer_number=604428|licence_number=***************|expiry=2712|"
         "date_of_birth=********",
         "aamva-track2|issuer_number=604428|licence_number=123456789012345|expiry=2712|"
         "date_of_birth=19900115"},
        {2, ";4000001234567899=2912101?", nullptr, nullptr},             // a bank card
        {2, ";6360231234567890=271219901315=?", nullptr, nullptr},       // month 13
        {2, ";6360231234567890=2712199001151234567?", nullptr, nullptr}, // overflow too long
        {2, ";63602312345678901234=271219900115=?", nullptr, nullptr},   // 14 digits before "="
        {3, track3,
         "aamva-track3|template_version=0|security_version=1|postal_code=94105-1234|class=C|"
         "restrictions=B|endorsements=M|sex=2|height=507|weight=130|hair_colour=BRO|"
         "eye_colour=BLU|id_number=********",
         "aamva-track3|template_version=0|security_version=1|postal_code=94105-1234|class=C|"
         "restrictions=B|endorsements=M|sex=2|height=507|weight=130|hair_colour=BRO|"
         "eye_colour=BLU|id_number=D1234567"},
        {3, "%0194105-1234 C ?", nullptr, nullptr}, // ends before the sex field
        {3, ";011234567890123456789=1234?", nullptr, nullptr},
        {4, ";6360231234567890=271219900115=?", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        for (bool show : {false, true}) {
            const std::optional<AamvaFields> f = parse_aamva(c.track, c.text, show);
            const char* want = show && c.clear ? c.clear : c.masked;
            if (want == nullptr) {
                EXPECT_FALSE(f) << c.text << " -> " << fields(*f);
                continue;
            }
            ASSERT_TRUE(f) << c.text;
            EXPECT_EQ(fields(*f), want) << c.text;
        }
    }
}

TEST(Aamva, MaskedTextHidesTheLicenceNumberAndTheDateOfBirth) {
    using tolvex::card::masked_text;
    EXPECT_EQ(masked_text(2, ";6360231234567890=271219900115=?"),
              ";636023**********=2712********=?");
    EXPECT_EQ(masked_text(2, ";6044281234567890123=27121990011545?"),
              ";604428*************=2712**********?");
    EXPECT_EQ(masked_text(3, track3), track3.substr(0, 43) + "********  ?");
    // Track 1 has neither; a bank card is masked as before.
    EXPECT_EQ(masked_text(1, "%CAANYTOWN^DOE$JANE$Q^123 MAIN ST^?"),
              "%CAANYTOWN^DOE$JANE$Q^123 MAIN ST^?");
    EXPECT_EQ(masked_text(2, ";4000001234567899=2912101?"), ";400000******7899=2912101?");
}

} // namespace
