// The portable parsers behind the Linux backend: report lengths from a
// report descriptor, and the ids of a uevent file's HID_ID line.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "hid/hid_id.h"
#include "hid/report_descriptor.h"

namespace tolvex {
namespace {

using Bytes = std::vector<uint8_t>;

// Short items of the descriptors below.
Bytes report_size(uint8_t n) {
    return {0x75, n};
}
Bytes report_count(uint8_t n) {
    return {0x95, n};
}
Bytes report_count16(uint16_t n) {
    return {0x96, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
}
Bytes report_id(uint8_t n) {
    return {0x85, n};
}
const Bytes input = {0x81, 0x02};
const Bytes output = {0x91, 0x02};
const Bytes feature = {0xB1, 0x02};
const Bytes push = {0xA4};
const Bytes pop = {0xB4};
const Bytes usage_page_vendor = {0x06, 0x00, 0xFF};
const Bytes collection_app = {0xA1, 0x01};
const Bytes end_collection = {0xC0};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The card reader's own shape: 64-byte input and feature reports, no IDs.
const Bytes reader_descriptor = cat({usage_page_vendor,
                                     {0x09, 0x01},
                                     collection_app,
                                     report_size(8),
                                     report_count(64),
                                     {0x09, 0x02},
                                     input,
                                     {0x09, 0x03},
                                     feature,
                                     end_collection});

struct LengthCase {
    const char* name;
    Bytes descriptor;
    uint16_t input, output, feature;
    bool ids;
};

class ReportLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ReportLengths, CountedAsWindowsCountsThem) {
    const LengthCase& c = GetParam();
    report_descriptor::Lengths got = {9, 9, 9, true};
    ASSERT_TRUE(report_descriptor::parse(c.descriptor.data(), c.descriptor.size(), &got));
    EXPECT_EQ(got.input, c.input);
    EXPECT_EQ(got.output, c.output);
    EXPECT_EQ(got.feature, c.feature);
    EXPECT_EQ(got.uses_report_ids, c.ids);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, ReportLengths,
    ::testing::Values(
        LengthCase{"the_reader", reader_descriptor, 65, 0, 65, false},
        LengthCase{"empty", {}, 0, 0, 0, false},
        // Bits are summed over the items of one report and rounded up.
        LengthCase{"bits_rounded_up",
                   cat({report_size(1), report_count(3), input, report_size(5), report_count(1),
                        input, report_size(1), report_count(1), input}),
                   3, 0, 0, false},
        // With IDs, each report is counted apart and the longest wins.
        LengthCase{"longest_report_id_wins",
                   cat({report_size(8), report_id(1), report_count(4), input, report_id(2),
                        report_count(20), input, report_id(1), report_count(4), input}),
                   21, 0, 0, true},
        LengthCase{"kinds_apart",
                   cat({report_size(8), report_count(2), input, report_count(7), output,
                        report_count(30), feature}),
                   3, 8, 31, false},
        // Push keeps the size and count; Pop brings them back.
        LengthCase{
            "push_pop",
            cat({report_size(8), report_count(4), push, report_count(40), feature, pop, input}), 5,
            0, 41, false},
        // Long items are skipped whole, data included.
        LengthCase{"long_item_skipped",
                   cat({{0xFE, 0x02, 0x10, 0x81, 0x02}, report_size(8), report_count(1), input}), 2,
                   0, 0, false},
        // A report that carries no data bits is the ID byte alone.
        LengthCase{"zero_bits", cat({report_size(0), report_count(5), input}), 1, 0, 0, false},
        LengthCase{"saturates", cat({{0x77, 0xFF, 0xFF, 0xFF, 0xFF}, report_count(255), input}),
                   65535, 0, 0, false},
        LengthCase{"two_byte_count", cat({report_size(8), report_count16(300), input}), 301, 0, 0,
                   false}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });

struct BadCase {
    const char* name;
    Bytes descriptor;
};

class BadDescriptors : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadDescriptors, AreRefusedAndLeaveTheResultAlone) {
    const BadCase& c = GetParam();
    report_descriptor::Lengths got = {7, 8, 9, true};
    EXPECT_FALSE(report_descriptor::parse(c.descriptor.data(), c.descriptor.size(), &got));
    EXPECT_EQ(got.input, 7);
    EXPECT_EQ(got.output, 8);
    EXPECT_EQ(got.feature, 9);
}

Bytes deep_push() {
    Bytes b;
    for (int i = 0; i < 17; ++i)
        b.push_back(0xA4);
    return b;
}

INSTANTIATE_TEST_SUITE_P(Descriptors, BadDescriptors,
                         ::testing::Values(BadCase{"item_cut_short", {0x75}},
                                           BadCase{"four_byte_item_cut", {0x77, 1, 2}},
                                           BadCase{"long_item_cut", {0xFE, 0x05, 0x10, 0x00}},
                                           BadCase{"long_item_header_cut", {0xFE, 0x05}},
                                           BadCase{"pop_without_push", {0xB4}},
                                           BadCase{"push_too_deep", deep_push()},
                                           BadCase{"report_id_zero", {0x85, 0x00}},
                                           BadCase{"report_id_too_large", {0x86, 0x00, 0x01}}),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                             return std::string(info.param.name);
                         });

// Whatever bytes come, the parser ends and keeps its promise: a refused
// descriptor leaves the output exactly as it was, and an accepted one sets
// every field, the same whatever the output held before. The descriptor is
// copied to an exactly sized heap block, so a sanitizer build also catches
// any read outside it.
TEST(ReportDescriptorFuzz, ArbitraryBytesKeepTheParsersPromises) {
    uint32_t state = 12345;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    };
    const report_descriptor::Lengths untouched{0xBEEF, 0xCAFE, 0xF00D, true};
    int refused = 0, accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        const size_t size = next() % 48;
        std::unique_ptr<uint8_t[]> d(new uint8_t[size == 0 ? 1 : size]);
        for (size_t i = 0; i < size; ++i) {
            // Mostly items that matter, now and then anything.
            static const uint8_t common[] = {0x75, 0x95, 0x85, 0x81, 0x91, 0xB1,
                                             0xA4, 0xB4, 0xFE, 0x77, 0x97};
            d[i] = (next() & 3) ? common[next() % sizeof common] : next();
        }
        report_descriptor::Lengths got = untouched;
        if (!report_descriptor::parse(d.get(), size, &got)) {
            ++refused;
            ASSERT_EQ(got.input, untouched.input) << "round " << round;
            ASSERT_EQ(got.output, untouched.output) << "round " << round;
            ASSERT_EQ(got.feature, untouched.feature) << "round " << round;
            ASSERT_EQ(got.uses_report_ids, untouched.uses_report_ids) << "round " << round;
            continue;
        }
        ++accepted;
        report_descriptor::Lengths again{0x1111, 0x2222, 0x3333, !untouched.uses_report_ids};
        ASSERT_TRUE(report_descriptor::parse(d.get(), size, &again)) << "round " << round;
        ASSERT_EQ(again.input, got.input) << "round " << round;
        ASSERT_EQ(again.output, got.output) << "round " << round;
        ASSERT_EQ(again.feature, got.feature) << "round " << round;
        ASSERT_EQ(again.uses_report_ids, got.uses_report_ids) << "round " << round;
    }
    // Both ways out were taken often.
    EXPECT_GT(refused, 1000);
    EXPECT_GT(accepted, 1000);
}

TEST(ReportDescriptor, NullWithSizeIsRefused) {
    report_descriptor::Lengths got;
    EXPECT_FALSE(report_descriptor::parse(nullptr, 4, &got));
    EXPECT_TRUE(report_descriptor::parse(nullptr, 0, &got));
}

struct IdCase {
    const char* name;
    std::string text;
    bool ok;
    uint16_t vendor, product;
};

class HidIdLine : public ::testing::TestWithParam<IdCase> {};

TEST_P(HidIdLine, Parses) {
    const IdCase& c = GetParam();
    uint16_t vendor = 0xAAAA, product = 0xBBBB;
    EXPECT_EQ(hid_id::parse(c.text.data(), c.text.size(), &vendor, &product), c.ok);
    EXPECT_EQ(vendor, c.ok ? c.vendor : 0xAAAA);
    EXPECT_EQ(product, c.ok ? c.product : 0xBBBB);
}

INSTANTIATE_TEST_SUITE_P(
    Uevent, HidIdLine,
    ::testing::Values(
        IdCase{"reader",
               "DRIVER=hid-generic\nHID_ID=0003:00000801:00000003\nHID_NAME=x\nHID_UNIQ=\n", true,
               0x0801, 0x0003},
        IdCase{"last_line_without_newline", "HID_NAME=x\nHID_ID=0003:0000845E:00000001", true,
               0x845E, 0x0001},
        IdCase{"lower_case_hex", "HID_ID=0005:0000abcd:0000ef01\n", true, 0xABCD, 0xEF01},
        IdCase{"no_line", "HID_NAME=x\nHID_UNIQ=\n", false, 0, 0},
        IdCase{"key_not_at_line_start", "XHID_ID=0003:00000801:00000003\n", false, 0, 0},
        IdCase{"vendor_beyond_16_bits", "HID_ID=0003:00010801:00000003\n", false, 0, 0},
        IdCase{"field_missing", "HID_ID=0003:00000801\n", false, 0, 0},
        IdCase{"not_hex", "HID_ID=0003:0000080G:00000003\n", false, 0, 0},
        IdCase{"trailing_junk", "HID_ID=0003:00000801:00000003x\n", false, 0, 0},
        IdCase{"empty", "", false, 0, 0}),
    [](const ::testing::TestParamInfo<IdCase>& info) { return std::string(info.param.name); });

// The text need not end in a NUL: only `size` bytes are looked at.
TEST(HidId, ReadsOnlyTheGivenBytes) {
    const char text[] = "HID_ID=0003:00000801:00000003";
    uint16_t vendor = 0, product = 0;
    EXPECT_FALSE(hid_id::parse(text, sizeof text - 1 - 8, &vendor, &product));
    EXPECT_TRUE(hid_id::parse(text, sizeof text - 1, &vendor, &product));
}

} // namespace
} // namespace tolvex
