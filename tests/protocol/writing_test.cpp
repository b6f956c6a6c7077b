// Card writing: text and raw frames, trimming, the frame's limits.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/protocol.h"
#include "tests/support/scripted_channel.h"

namespace p = tolvex::protocol;
namespace channel = tolvex::test::scripted_channel;
using namespace tolvex::test;

namespace {

class Writing : public ::testing::Test {
  protected:
    void SetUp() override { channel::reset(); }
};

// The text frame for three texts, laid out independently of the library.
Bytes text_frame(const std::string& t1, const std::string& t2, const std::string& t3) {
    return B({0x1B, 0x77, 0x1B, 0x73, 0x1B, 0x01}) + S(t1) + B({0x1B, 0x02}) + S(t2) +
           B({0x1B, 0x03}) + S(t3) + B({0x3F, 0x1C});
}

TEST_F(Writing, TextFrames) {
    struct Case {
        const char* name;
        std::string t1, t2, t3;
        Bytes frame; // empty: text_frame(t1, t2, t3)
    } cases[] = {
        {"three empty texts", "", "", "",
         B({0x1B, 0x77, 0x1B, 0x73, 0x1B, 0x01, 0x1B, 0x02, 0x1B, 0x03, 0x3F, 0x1C})},
        {"short texts", "%B1?", ";2?", "", {}},
        {"bytes with a meaning in the frame go out unchanged",
         "\x1b\x01?",
         "*\x1c\x1b\x03",
         "\xff\x7f",
         {}},
        {"500 bytes in track 1 fill the frame", std::string(500, 'A'), "", "", {}},
        {"500 bytes in track 3 fill the frame", "", "", std::string(500, 'C'), {}},
        {"500 bytes spread over three tracks",
         std::string(200, 'A'),
         std::string(200, 'B'),
         std::string(100, 'C'),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channel::reset();
        EXPECT_EQ(p::write_tracks(dc(), c.t1.c_str(), c.t2.c_str(), c.t3.c_str()), 48);
        ASSERT_EQ(channel::sent().size(), 1u);
        EXPECT_EQ(channel::sent()[0], c.frame.empty() ? text_frame(c.t1, c.t2, c.t3) : c.frame);
        EXPECT_TRUE(channel::receives().empty());
    }
    // The longest frame is exactly the buffer.
    channel::reset();
    const std::string full(500, 'A');
    p::write_tracks(dc(), full.c_str(), "", "");
    EXPECT_EQ(channel::sent().at(0).size(), 512u);
}

TEST_F(Writing, TextsTooLongAreRefusedUnsent) {
    struct Case {
        size_t l1, l2, l3;
    } cases[] = {{501, 0, 0}, {0, 0, 501}, {250, 251, 0},     {167, 167, 167},
                 {500, 1, 0}, {0, 500, 1}, {1000, 1000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.l1 << "+" << c.l2 << "+" << c.l3);
        channel::reset();
        channel::arrive(B({0x1B, 0x30}));
        const std::string t1(c.l1, 'A'), t2(c.l2, 'B'), t3(c.l3, 'C');
        EXPECT_EQ(p::write_tracks(dc(), t1.c_str(), t2.c_str(), t3.c_str()), -3);
        EXPECT_TRUE(channel::sent().empty());
        EXPECT_EQ(channel::left(), B({0x1B, 0x30})) << "waiting bytes were dropped";
    }
}

// Lengths are measured only as far as the frame has room: an unterminated
// text is not read beyond that (an address sanitizer build sees any byte
// read past these exact-size arrays).
TEST_F(Writing, TextLengthsAreMeasuredNoFurtherThanTheRoomLeft) {
    const std::vector<char> unterminated_501(501, 'A');
    const std::vector<char> unterminated_201(201, 'B');
    const std::vector<char> unterminated_2(2, 'C');
    const std::string t300(300, 'a'), t499(499, 'b');
    struct Case {
        const char* name;
        const char *t1, *t2, *t3;
    } cases[] = {
        {"track 1 without NUL", unterminated_501.data(), "", ""},
        {"track 2 without NUL after 300", t300.c_str(), unterminated_201.data(), ""},
        {"track 3 without NUL after 499", t499.c_str(), "", unterminated_2.data()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channel::reset();
        EXPECT_EQ(p::write_tracks(dc(), c.t1, c.t2, c.t3), -3);
        EXPECT_TRUE(channel::sent().empty());
    }
}

TEST_F(Writing, TextWriteFailures) {
    channel::fail_sends(true);
    EXPECT_EQ(p::write_tracks(dc(), "A?", "", ""), -1);
    ASSERT_EQ(channel::sent().size(), 1u);
    EXPECT_EQ(channel::sent()[0], text_frame("A?", "", ""));

    const char* t = "A";
    const std::function<int()> nulls[] = {[&] { return p::write_tracks(dc(), nullptr, t, t); },
                                          [&] { return p::write_tracks(dc(), t, nullptr, t); },
                                          [&] { return p::write_tracks(dc(), t, t, nullptr); }};
    for (const auto& call : nulls) {
        channel::reset();
        EXPECT_EQ(call(), -3);
        EXPECT_TRUE(channel::sent().empty());
    }
}

// The raw frame for three trimmed buffers, laid out independently.
Bytes raw_frame(const Bytes& c1, const Bytes& c2, const Bytes& c3) {
    auto track = [](int n, const Bytes& counted) { return B({0x1B, n}) + counted; };
    return B({0x1B, 0x6E, 0x1B, 0x73}) + track(1, c1) + track(2, c2) + track(3, c3) +
           B({0x3F, 0x1C});
}

Bytes with_count(Bytes buffer, int count) {
    buffer[0] = static_cast<uint8_t>(count);
    return buffer;
}

TEST_F(Writing, RawTrimmingAndFrames) {
    struct Case {
        const char* name;
        Bytes raw1, raw2, raw3;    // whole buffers, byte 0 the count
        Bytes sent1, sent2, sent3; // count byte and data as sent
    } cases[] = {
        {"all counts 0, bytes behind them ignored", B({0, 0x55}), B({0}), B({0, 0, 0}), B({0}),
         B({0}), B({0})},
        {"trailing zeros dropped", B({5, 0xA1, 0xB2, 0, 0, 0}), B({0}), B({0}), B({2, 0xA1, 0xB2}),
         B({0}), B({0})},
        {"all zero keeps one byte", B({0}), B({4, 0, 0, 0, 0}), B({0}), B({0}), B({1, 0}), B({0})},
        {"count 1 with a zero byte unchanged", B({0}), B({0}), B({1, 0}), B({0}), B({0}),
         B({1, 0})},
        {"leading and inner zeros stay", B({5, 0, 0xA1, 0, 0x07, 0}), B({0}), B({0}),
         B({4, 0, 0xA1, 0, 0x07}), B({0}), B({0})},
        {"bytes past the count not looked at", B({2, 0xA1, 0, 0x77}), B({0}), B({0}), B({1, 0xA1}),
         B({0}), B({0})},
        {"each track trimmed on its own", B({2, 0x11, 0x22}), B({3, 0x33, 0, 0}),
         B({3, 0x44, 0, 0x55}), B({2, 0x11, 0x22}), B({1, 0x33}), B({3, 0x44, 0, 0x55})},
        {"data bytes ESC and ? are data", B({3, 0x1B, 0x3F, 0x1C}), B({0}), B({0}),
         B({3, 0x1B, 0x3F, 0x1C}), B({0}), B({0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channel::reset();
        Bytes r1 = c.raw1, r2 = c.raw2, r3 = c.raw3;
        EXPECT_EQ(p::raw_write_tracks(dc(), r1.data(), r2.data(), r3.data()), 48);
        ASSERT_EQ(channel::sent().size(), 1u);
        EXPECT_EQ(channel::sent()[0], raw_frame(c.sent1, c.sent2, c.sent3));
        // Only byte 0 changes: it holds the count sent.
        EXPECT_EQ(r1, with_count(c.raw1, c.sent1[0]));
        EXPECT_EQ(r2, with_count(c.raw2, c.sent2[0]));
        EXPECT_EQ(r3, with_count(c.raw3, c.sent3[0]));
    }
}

Bytes filled(int count, uint8_t value, int trailing_zeros = 0) {
    return B({count}) + Bytes(count - trailing_zeros, value) + Bytes(trailing_zeros, 0);
}

TEST_F(Writing, RawLimitCountsTheTrimmedData) {
    struct Case {
        const char* name;
        Bytes raw1, raw2, raw3;
        int result;
        int c1, c2, c3; // counts afterwards
    } cases[] = {
        {"497 fills the frame", filled(255, 0xAA), filled(242, 0xBB), B({0}), 48, 255, 242, 0},
        {"over 497 before trimming, 497 after", filled(255, 0xAA), filled(255, 0xBB, 13), B({0}),
         48, 255, 242, 0},
        {"498 refused, counts still rewritten", filled(255, 0xAA), filled(243, 0xBB),
         filled(5, 0xCC, 4), -3, 255, 243, 1},
        {"765 refused", filled(255, 0xAA), filled(255, 0xBB), filled(255, 0xCC), -3, 255, 255, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channel::reset();
        Bytes r1 = c.raw1, r2 = c.raw2, r3 = c.raw3;
        EXPECT_EQ(p::raw_write_tracks(dc(), r1.data(), r2.data(), r3.data()), c.result);
        EXPECT_EQ(r1[0], c.c1);
        EXPECT_EQ(r2[0], c.c2);
        EXPECT_EQ(r3[0], c.c3);
        if (c.result == 48) {
            ASSERT_EQ(channel::sent().size(), 1u);
            const Bytes& frame = channel::sent()[0];
            EXPECT_EQ(frame.size(), 15u + c.c1 + c.c2 + c.c3);
            EXPECT_EQ(frame, raw_frame(Bytes(r1.begin(), r1.begin() + 1 + c.c1),
                                       Bytes(r2.begin(), r2.begin() + 1 + c.c2),
                                       Bytes(r3.begin(), r3.begin() + 1 + c.c3)));
        } else {
            EXPECT_TRUE(channel::sent().empty());
        }
    }
}

TEST_F(Writing, RawWriteFailures) {
    // A failed send still leaves the counts rewritten.
    channel::fail_sends(true);
    Bytes r1 = B({3, 0xA1, 0, 0}), r2 = B({2, 0, 0}), r3 = B({0});
    EXPECT_EQ(p::raw_write_tracks(dc(), r1.data(), r2.data(), r3.data()), -1);
    EXPECT_EQ(r1, B({1, 0xA1, 0, 0}));
    EXPECT_EQ(r2, B({1, 0, 0}));
    ASSERT_EQ(channel::sent().size(), 1u);
    EXPECT_EQ(channel::sent()[0], raw_frame(B({1, 0xA1}), B({1, 0}), B({0})));

    // A null buffer: nothing sent and no buffer touched, not even trimmed.
    struct Case {
        bool null1, null2, null3;
    } cases[] = {{true, false, false}, {false, true, false}, {false, false, true}};
    for (const Case& c : cases) {
        channel::reset();
        Bytes a = B({2, 0x11, 0}), b = B({2, 0x22, 0}), d = B({2, 0x33, 0});
        EXPECT_EQ(p::raw_write_tracks(dc(), c.null1 ? nullptr : a.data(),
                                      c.null2 ? nullptr : b.data(), c.null3 ? nullptr : d.data()),
                  -3);
        EXPECT_TRUE(channel::sent().empty());
        EXPECT_EQ(a[0], 2);
        EXPECT_EQ(b[0], 2);
        EXPECT_EQ(d[0], 2);
    }
}

} // namespace
