// The ISO field parser as a table: the common layouts with fields left
// out, odd but valid layouts, and texts in no layout, which get no fields.
#include "cli/iso.h"

#include <gtest/gtest.h>

namespace {

using tolvex::cli::IsoFields;
using tolvex::cli::parse_iso;

std::string opt(const std::optional<std::string>& s) {
    return s ? *s : "-";
}

// The fields in one line, "-" for one left out.
std::string fields(const IsoFields& f) {
    return f.layout + " pan=" + f.pan + "/" + std::to_string(f.pan_length) +
           (f.luhn_ok ? " luhn" : " noluhn") + " name=" + opt(f.name) + " exp=" + opt(f.expiry) +
           " svc=" + opt(f.service_code) + " fc=" + opt(f.format_code) + " disc=" + f.discretionary;
}

TEST(Iso, Layouts) {
    const struct {
        int track;
        const char* text;
        const char* fields; // nullptr: no layout
    } cases[] = {
        {1, "%B4000001234567899^SAMPLE/CARD^2912101?",
         "track1-b pan=400000******7899/16 luhn name=SAMPLE/CARD exp=2912 svc=101 fc=- disc="},
        {1, "%B4000001234567899^DOE/J^^^123?",
         "track1-b pan=400000******7899/16 luhn name=DOE/J exp=- svc=- fc=- disc=123"},
        {1, "%B1234^^29121019999?",
         "track1-b pan=****/4 noluhn name= exp=2912 svc=101 fc=- disc=9999"},
        {1, "%B4000001234567899^A^29?", nullptr},          // expiry cut short
        {1, "%A4000001234567899^A^2912101?", nullptr},     // format A
        {1, "%B^A^2912101?", nullptr},                     // no account number
        {1, "%B12345678901234567890^A^2912101?", nullptr}, // 20 digits
        {1, "%B4000001234567899^NAME THAT IS FAR TOO LONG XX^2912101?", nullptr},
        {2, ";4000001234567899=2912101?",
         "track2 pan=400000******7899/16 luhn name=- exp=2912 svc=101 fc=- disc="},
        {2, ";79927398713=2912=00042?",
         "track2 pan=799273*8713/11 luhn name=- exp=2912 svc=- fc=- disc=00042"},
        {2, ";12345678===?", "track2 pan=****5678/8 noluhn name=- exp=- svc=- fc=- disc="},
        {2, ";12345678=?", "track2 pan=****5678/8 noluhn name=- exp=- svc=- fc=- disc="},
        {2, ";0123456789?", nullptr}, // an access card number alone: text only
        {2, ";4000001234567899=29?", nullptr},
        {2, "4000001234567899=2912101?", nullptr},
        {2, ";4000001234567899=2912101", nullptr},
        {3, ";011234567890123456789=1234?",
         "track3 pan=123456*********6789/19 noluhn name=- exp=- svc=- fc=01 disc=1234"},
        {3, ";4000001234567899=2912101?", // track 2's layout on track 3
         "track2 pan=400000******7899/16 luhn name=- exp=2912 svc=101 fc=- disc="},
        {3, ";0A123=1?", nullptr},
        {3, "", nullptr},
        {3, "?", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<IsoFields> f = parse_iso(c.track, c.text, false);
        if (c.fields == nullptr) {
            EXPECT_FALSE(f.has_value()) << c.text << " -> " << fields(*f);
        } else {
            ASSERT_TRUE(f.has_value()) << c.text;
            EXPECT_EQ(fields(*f), c.fields) << c.text;
        }
    }
    // --show-pan, and the masked text of a track.
    EXPECT_EQ(parse_iso(2, ";4000001234567899=2912101?", true)->pan, "4000001234567899");
    EXPECT_EQ(tolvex::cli::masked_text(2, ";4000001234567899=2912101?"),
              ";400000******7899=2912101?");
    EXPECT_EQ(tolvex::cli::masked_text(2, ";0123456789?"), ";0123456789?");
}

TEST(Iso, Masking) {
    const struct {
        const char* pan;
        const char* masked;
    } cases[] = {
        {"4000001234567899", "400000******7899"},
        {"12345678901", "123456*8901"},
        {"1234567890", "******7890"},
        {"12345", "*2345"},
        {"1234", "****"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tolvex::cli::mask_pan(c.pan), c.masked) << c.pan;
    EXPECT_TRUE(tolvex::cli::luhn_ok("79927398713"));
    EXPECT_FALSE(tolvex::cli::luhn_ok("79927398710"));
    EXPECT_FALSE(tolvex::cli::luhn_ok("7992x398713"));
}

} // namespace
