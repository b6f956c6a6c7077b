// Polling for read, raw read, write and erase results: the reply grammars,
// the caller's buffers byte for byte, and what stays in the channel.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "fake_channel.h"
#include "protocol/protocol.h"

namespace p = tolvex::protocol;

namespace {

constexpr uint8_t fill = 0xEE;
constexpr size_t guard_size = 8;
constexpr size_t text_size = 122;
constexpr size_t raw_size = 256;

class Retrieval : public ::testing::Test {
  protected:
    void SetUp() override { fake_channel::reset(); }
};

// A caller's buffer followed by guard bytes, all filled with `fill`.
template <size_t Size> struct Guarded {
    uint8_t bytes[Size + guard_size];
    Guarded() { std::memset(bytes, fill, sizeof bytes); }
    char* text() { return reinterpret_cast<char*>(bytes); }
    // The buffer holds `written` from byte 0 and `fill` everywhere else,
    // guard bytes included.
    Bytes expected(const Bytes& written) const {
        return written + Bytes(sizeof bytes - written.size(), fill);
    }
    Bytes actual() const { return Bytes(bytes, bytes + sizeof bytes); }
};

// ---------------------------------------------------------------- polling

TEST_F(Retrieval, NothingHappensWhileNoReplyByteWaits) {
    struct Poll {
        const char* name;
        std::function<int(uint8_t*, uint8_t*, uint8_t*)> call;
    } polls[] = {
        {"write/erase status",
         [](uint8_t*, uint8_t*, uint8_t*) { return p::get_write_erase_status(); }},
        {"read data",
         [](uint8_t* a, uint8_t* b, uint8_t* c) {
             return p::get_read_data(reinterpret_cast<char*>(a), reinterpret_cast<char*>(b),
                                     reinterpret_cast<char*>(c));
         }},
        {"raw read data", p::get_raw_read_data},
    };
    struct Pending {
        const char* what;
        bool fixed;
        int value;
        Bytes waiting;
    } pendings[] = {
        {"nothing yet", false, 0, {}},
        {"count unavailable, bytes waiting", true, -1, B({0x1B, 0x30})},
        {"another negative count passes unchanged", true, -5, B({0x1B, 0x30})},
    };
    for (const Poll& poll : polls) {
        SCOPED_TRACE(poll.name);
        for (const Pending& pending : pendings) {
            SCOPED_TRACE(pending.what);
            fake_channel::reset();
            fake_channel::arrive(pending.waiting);
            if (pending.fixed)
                fake_channel::set_pending(pending.value);
            Guarded<raw_size> a, b, c;
            EXPECT_EQ(poll.call(a.bytes, b.bytes, c.bytes), pending.value);
            EXPECT_TRUE(fake_channel::receives().empty());
            EXPECT_EQ(fake_channel::left(), pending.waiting);
            for (const auto* g : {&a, &b, &c})
                EXPECT_EQ(g->actual(), g->expected({})) << "a buffer was touched";
        }
    }
}

TEST_F(Retrieval, NullBuffersAreRefusedBeforeThePendingCount) {
    const std::function<int(bool, bool, bool)> calls[] = {
        [](bool n1, bool n2, bool n3) {
            static char t[3][text_size];
            return p::get_read_data(n1 ? nullptr : t[0], n2 ? nullptr : t[1], n3 ? nullptr : t[2]);
        },
        [](bool n1, bool n2, bool n3) {
            static uint8_t r[3][raw_size];
            return p::get_raw_read_data(n1 ? nullptr : r[0], n2 ? nullptr : r[1],
                                        n3 ? nullptr : r[2]);
        },
    };
    const bool nulls[][3] = {{true, false, false}, {false, true, false}, {false, false, true}};
    for (const auto& call : calls) {
        for (const auto& n : nulls) {
            for (bool unavailable : {false, true}) {
                fake_channel::reset();
                fake_channel::arrive(B({0x1B, 0x73, 0x3F, 0x1B, 0x30}));
                if (unavailable)
                    fake_channel::set_pending(-1);
                EXPECT_EQ(call(n[0], n[1], n[2]), -3);
                EXPECT_EQ(fake_channel::pending_calls(), 0);
                EXPECT_EQ(fake_channel::left().size(), 5u) << "consumed with a null buffer";
            }
        }
    }
}

// ------------------------------------------------------ write/erase status

TEST_F(Retrieval, WriteEraseStatus) {
    struct Case {
        Bytes reply;
        int result;
        Bytes left;
    } cases[] = {
        {B({0x1B, 0x30}), 48, {}},
        {B({0x1B, 0x31}), 49, {}},
        {B({0x1B, 0x00}), 49, {}},
        {B({0x1B, 0x1B}), 49, {}},
        {B({0x1B, 0xFF}), 49, {}},
        {B({0x00, 0x30}), 1, {}},
        {B({0x30, 0x31}), 1, {}},
        {B({0x1B}), -2, {}},
        {B({0x30}), -2, {}},
        {B({0x1B, 0x30, 0x1B, 0x30}), 48, B({0x1B, 0x30})},
        {B({0x41, 0x1B, 0x30}), 1, B({0x30})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.reply));
        fake_channel::reset();
        fake_channel::arrive(c.reply);
        EXPECT_EQ(p::get_write_erase_status(), c.result);
        EXPECT_EQ(fake_channel::left(), c.left);
        EXPECT_TRUE(fake_channel::sent().empty());
    }
}

// -------------------------------------------------------------- read data

Bytes empty_text() {
    return B({0});
}

TEST_F(Retrieval, ReadDataGrammar) {
    const std::string a120(120, 'A'), a121(121, 'A');
    struct Case {
        const char* name;
        Bytes reply;
        int result;
        Bytes t1, t2, t3; // bytes written from byte 0 of each buffer
        Bytes left;
    } cases[] = {
        {"three tracks",
         B({0x1B, 0x73, 0x1B, 0x01}) + S("%B12^X?") + B({0x1B, 0x02}) + S(";34=5?") +
             B({0x1B, 0x03}) + S(";678?") + B({0x1C, 0x1B, 0x30}),
         48,
         Z("%B12^X?"),
         Z(";34=5?"),
         Z(";678?"),
         {}},
        {"a track of one character",
         B({0x1B, 0x73, 0x1B, 0x01, 0x3F, 0x1C, 0x1B, 0x30}),
         48,
         Z("?"),
         empty_text(),
         empty_text(),
         {}},
        {"* empties the track, the reply goes on",
         B({0x1B, 0x73, 0x1B, 0x01, 0x41, 0x42, 0x2A, 0x1B, 0x02}) + S("9?") +
             B({0x1C, 0x1B, 0x30}),
         48,
         B({0x00, 0x42, 0x2A}),
         Z("9?"),
         empty_text(),
         {}},
        {"* alone",
         B({0x1B, 0x73, 0x1B, 0x03, 0x2A, 0x1C, 0x1B, 0x30}),
         48,
         empty_text(),
         empty_text(),
         B({0x00}),
         {}},
        {"121 characters accepted",
         B({0x1B, 0x73, 0x1B, 0x02}) + S(a120 + "?") + B({0x1C, 0x1B, 0x30}),
         48,
         empty_text(),
         Z(a120 + "?"),
         empty_text(),
         {}},
        {"a 122nd byte is refused, even ?",
         B({0x1B, 0x73, 0x1B, 0x02}) + S(a121 + "?") + B({0x1C, 0x1B, 0x30}), 3, empty_text(),
         S(a121), empty_text(), B({0x1C, 0x1B, 0x30})},
        {"a 122nd byte is refused, even *",
         B({0x1B, 0x73, 0x1B, 0x01}) + S(a121 + "*"),
         3,
         S(a121),
         empty_text(),
         empty_text(),
         {}},
        {"track numbers 4, 0 and ESC read no characters",
         B({0x1B, 0x73, 0x1B, 0x04, 0x1B, 0x00, 0x1B, 0x1B, 0x1B, 0x01}) + S("A?") +
             B({0x1C, 0x1B, 0x30}),
         48,
         Z("A?"),
         empty_text(),
         empty_text(),
         {}},
        {"the byte after track 4 is the follow byte, ? included",
         B({0x1B, 0x73, 0x1B, 0x04, 0x3F, 0x1B, 0x30}),
         48,
         empty_text(),
         empty_text(),
         empty_text(),
         {}},
        {"any order; a repeated track keeps the later text",
         B({0x1B, 0x73, 0x1B, 0x03}) + S("C?") + B({0x1B, 0x02}) + S("LONG?") + B({0x1B, 0x02}) +
             S("S?") + B({0x00, 0x1B, 0x30}),
         48,
         empty_text(),
         Z("S?") + Z("G?"),
         Z("C?"),
         {}},
        {"ESC and NUL are characters",
         B({0x1B, 0x73, 0x1B, 0x01, 0x1B, 0x00, 0x0A, 0x3F, 0x1C, 0x1B, 0x30}),
         48,
         B({0x1B, 0x00, 0x0A, 0x3F, 0x00}),
         empty_text(),
         empty_text(),
         {}},
        {"the second header byte is not examined",
         B({0x1B, 0x00, 0x1B, 0x02, 0x3F, 0x3F, 0x1B, 0x30}),
         48,
         empty_text(),
         Z("?"),
         empty_text(),
         {}},
        {"bytes after the closing stay", B({0x1B, 0x73, 0x1B, 0x05, 0x00, 0x1B, 0x30, 0x1B, 0x30}),
         48, empty_text(), empty_text(), empty_text(), B({0x1B, 0x30})},
        // Faults: the reply is consumed only as far as it was read.
        {"header without ESC", B({0x00, 0x73, 0x1B, 0x01, 0x3F, 0x1C, 0x1B, 0x30}), 1, empty_text(),
         empty_text(), empty_text(), B({0x1B, 0x01, 0x3F, 0x1C, 0x1B, 0x30})},
        {"marker not ESC", B({0x1B, 0x73, 0x1C, 0x01, 0x3F, 0x1C, 0x1B, 0x30}), 2, empty_text(),
         empty_text(), empty_text(), B({0x01, 0x3F, 0x1C, 0x1B, 0x30})},
        {"closing without ESC", B({0x1B, 0x73, 0x1B, 0x01, 0x3F, 0x1C, 0x30, 0x30, 0x55}), 3,
         Z("?"), empty_text(), empty_text(), B({0x55})},
        {"closing status not 0", B({0x1B, 0x73, 0x1B, 0x01, 0x3F, 0x1C, 0x1B, 0x31, 0x55}), 4,
         Z("?"), empty_text(), empty_text(), B({0x55})},
        {"a single byte", B({0x1B}), -2, empty_text(), empty_text(), empty_text(), {}},
        {"a single byte that is not ESC",
         B({0x41}),
         -2,
         empty_text(),
         empty_text(),
         empty_text(),
         {}},
        {"cut after the marker",
         B({0x1B, 0x73, 0x1B}),
         -2,
         empty_text(),
         empty_text(),
         empty_text(),
         {}},
        {"cut inside a track: its bytes stay, without NUL",
         B({0x1B, 0x73, 0x1B, 0x02}) + S("X?") + B({0x1B, 0x01}) + S("AB"),
         -2,
         S("AB"),
         Z("X?"),
         empty_text(),
         {}},
        {"cut before the follow byte",
         B({0x1B, 0x73, 0x1B, 0x03}) + S("Z?"),
         -2,
         empty_text(),
         empty_text(),
         Z("Z?"),
         {}},
        {"cut inside the closing",
         B({0x1B, 0x73, 0x1B, 0x01, 0x3F, 0x1C, 0x1B}),
         -2,
         Z("?"),
         empty_text(),
         empty_text(),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_channel::reset();
        fake_channel::arrive(c.reply);
        Guarded<text_size> t1, t2, t3;
        EXPECT_EQ(p::get_read_data(t1.text(), t2.text(), t3.text()), c.result);
        EXPECT_EQ(t1.actual(), t1.expected(c.t1)) << "track 1";
        EXPECT_EQ(t2.actual(), t2.expected(c.t2)) << "track 2";
        EXPECT_EQ(t3.actual(), t3.expected(c.t3)) << "track 3";
        EXPECT_EQ(fake_channel::left(), c.left);
        EXPECT_TRUE(fake_channel::sent().empty());
    }
}

// ---------------------------------------------------------- raw read data

Bytes count0() {
    return B({0});
}

Bytes ramp255() {
    Bytes data;
    for (int i = 1; i <= 255; ++i)
        data.push_back(static_cast<uint8_t>(i));
    return data;
}

TEST_F(Retrieval, RawReadDataGrammar) {
    struct Case {
        const char* name;
        Bytes reply;
        int result;
        Bytes r1, r2, r3; // bytes written from byte 0 of each buffer
        Bytes left;
    } cases[] = {
        {"three blocks",
         B({0x1B, 0x73, 0x1B, 0x01, 0x02, 0xAA, 0xBB, 0x1B, 0x02, 0x01, 0xCC,
            0x1B, 0x03, 0x03, 0xDD, 0xEE, 0xFF, 0x3F, 0x1C, 0x1B, 0x30}),
         48,
         B({0x02, 0xAA, 0xBB}),
         B({0x01, 0xCC}),
         B({0x03, 0xDD, 0xEE, 0xFF}),
         {}},
        {"gap bytes between blocks are skipped",
         B({0x1B, 0x73, 0x00, 0x41, 0x1B, 0x01, 0x01, 0xAA, 0x7F, 0x1C, 0x1B, 0x02, 0x01, 0xBB,
            0x3F, 0x1B, 0x30}),
         48,
         B({0x01, 0xAA}),
         B({0x01, 0xBB}),
         count0(),
         {}},
        {"blocks for tracks 4, 0 and FF are read and dropped",
         B({0x1B, 0x73, 0x1B, 0x04, 0x02, 0x3F, 0x1B, 0x1B, 0x00, 0x01, 0x3F,
            0x1B, 0xFF, 0x00, 0x1B, 0x01, 0x01, 0xCC, 0x3F, 0x1B, 0x30}),
         48,
         B({0x01, 0xCC}),
         count0(),
         count0(),
         {}},
        {"length 0 sets the count to 0",
         B({0x1B, 0x73, 0x1B, 0x02, 0x02, 0xAA, 0xBB, 0x1B, 0x02, 0x00, 0x3F, 0x1B, 0x30}),
         48,
         count0(),
         B({0x00, 0xAA, 0xBB}),
         count0(),
         {}},
        {"length 255 fills bytes 1 to 255",
         B({0x1B, 0x73, 0x1B, 0x03, 0xFF}) + ramp255() + B({0x3F, 0x1B, 0x30}),
         48,
         count0(),
         count0(),
         B({0xFF}) + ramp255(),
         {}},
        {"? and ESC inside a block are data",
         B({0x1B, 0x73, 0x1B, 0x01, 0x03, 0x3F, 0x1B, 0x30, 0x3F, 0x1B, 0x30}),
         48,
         B({0x03, 0x3F, 0x1B, 0x30}),
         count0(),
         count0(),
         {}},
        {"a repeated track keeps the later block",
         B({0x1B, 0x73, 0x1B, 0x01, 0x02, 0xAA, 0xBB, 0x1B, 0x01, 0x01, 0xCC, 0x3F, 0x1B, 0x30}),
         48,
         B({0x01, 0xCC, 0xBB}),
         count0(),
         count0(),
         {}},
        {"the end drops everything up to ESC",
         B({0x1B, 0x73, 0x3F, 0x41, 0x3F, 0x00, 0x30, 0x1B, 0x30, 0x55}), 48, count0(), count0(),
         count0(), B({0x55})},
        // Faults.
        {"header without ESC", B({0x00, 0x73, 0x3F, 0x1B, 0x30}), 1, count0(), count0(), count0(),
         B({0x3F, 0x1B, 0x30})},
        {"header without s", B({0x1B, 0x72, 0x3F, 0x1B, 0x30}), 2, count0(), count0(), count0(),
         B({0x3F, 0x1B, 0x30})},
        {"status not 0", B({0x1B, 0x73, 0x1B, 0x01, 0x01, 0xAA, 0x3F, 0x1B, 0x31, 0x55}), 4,
         B({0x01, 0xAA}), count0(), count0(), B({0x55})},
        {"status ESC", B({0x1B, 0x73, 0x3F, 0x1B, 0x1B, 0x30}), 4, count0(), count0(), count0(),
         B({0x30})},
        {"a single byte", B({0x1B}), -2, count0(), count0(), count0(), {}},
        {"a single byte that is not ESC", B({0x3F}), -2, count0(), count0(), count0(), {}},
        {"cut inside block data: the earlier block stands",
         B({0x1B, 0x73, 0x1B, 0x01, 0x02, 0xAA, 0xBB, 0x1B, 0x01, 0x03, 0xCC}),
         -2,
         B({0x02, 0xAA, 0xBB}),
         count0(),
         count0(),
         {}},
        {"cut after the track number",
         B({0x1B, 0x73, 0x1B, 0x02}),
         -2,
         count0(),
         count0(),
         count0(),
         {}},
        {"a last block of length 0 is stored before the cut",
         B({0x1B, 0x73, 0x1B, 0x03, 0x01, 0xAA, 0x1B, 0x03, 0x00}),
         -2,
         count0(),
         count0(),
         B({0x00, 0xAA}),
         {}},
        {"cut while looking for the end's ESC",
         B({0x1B, 0x73, 0x3F, 0x41}),
         -2,
         count0(),
         count0(),
         count0(),
         {}},
        {"cut before the status",
         B({0x1B, 0x73, 0x3F, 0x1B}),
         -2,
         count0(),
         count0(),
         count0(),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake_channel::reset();
        fake_channel::arrive(c.reply);
        Guarded<raw_size> r1, r2, r3;
        EXPECT_EQ(p::get_raw_read_data(r1.bytes, r2.bytes, r3.bytes), c.result);
        EXPECT_EQ(r1.actual(), r1.expected(c.r1)) << "track 1";
        EXPECT_EQ(r2.actual(), r2.expected(c.r2)) << "track 2";
        EXPECT_EQ(r3.actual(), r3.expected(c.r3)) << "track 3";
        EXPECT_EQ(fake_channel::left(), c.left);
        EXPECT_TRUE(fake_channel::sent().empty());
    }
}

// Unknown lengths are taken a byte at a time; a block's data, whose length
// the reply states, in one receive.
TEST_F(Retrieval, ReceiveSizesFollowWhatTheReplyStates) {
    fake_channel::arrive(B({0x1B, 0x73, 0x1B, 0x01, 0x03, 0xAA, 0xBB, 0xCC, 0x3F, 0x1B, 0x30}));
    Guarded<raw_size> r1, r2, r3;
    EXPECT_EQ(p::get_raw_read_data(r1.bytes, r2.bytes, r3.bytes), 48);
    EXPECT_EQ(fake_channel::receives(), (std::vector<uint32_t>{2, 1, 2, 3, 1, 1, 1}));

    fake_channel::reset();
    fake_channel::arrive(B({0x1B, 0x73, 0x1B, 0x01, 0x41, 0x3F, 0x1C, 0x1B, 0x30}));
    Guarded<text_size> t1, t2, t3;
    EXPECT_EQ(p::get_read_data(t1.text(), t2.text(), t3.text()), 48);
    EXPECT_EQ(fake_channel::receives(), (std::vector<uint32_t>{2, 1, 1, 1, 1, 1, 2}));
}

} // namespace
