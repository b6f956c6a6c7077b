// Polling for read, raw read, write and erase results: the reply grammars,
// the caller's buffers byte for byte, and what stays in the channel.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "base/transport.h"
#include "protocol/protocol.h"
#include "tests/link/fault_replies.h"
#include "tests/support/scripted_channel.h"

namespace p = tolvex::protocol;
namespace channel = tolvex::test::scripted_channel;
using namespace tolvex::test;

namespace {

constexpr uint8_t fill = 0xEE;
constexpr size_t guard_size = 8;
constexpr size_t text_size = 122;
constexpr size_t raw_size = 256;

class Retrieval : public ::testing::Test {
  protected:
    void SetUp() override { channel::reset(); }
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
         [](uint8_t*, uint8_t*, uint8_t*) { return p::get_write_erase_status(dc()); }},
        {"read data",
         [](uint8_t* a, uint8_t* b, uint8_t* c) {
             return p::get_read_data(dc(), reinterpret_cast<char*>(a), reinterpret_cast<char*>(b),
                                     reinterpret_cast<char*>(c));
         }},
        {"raw read data",
         [](uint8_t* a, uint8_t* b, uint8_t* c) { return p::get_raw_read_data(dc(), a, b, c); }},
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
            channel::reset();
            channel::arrive(pending.waiting);
            if (pending.fixed)
                channel::set_pending(pending.value);
            Guarded<raw_size> a, b, c;
            EXPECT_EQ(poll.call(a.bytes, b.bytes, c.bytes), pending.value);
            EXPECT_TRUE(channel::receives().empty());
            EXPECT_EQ(channel::left(), pending.waiting);
            for (const auto* g : {&a, &b, &c})
                EXPECT_EQ(g->actual(), g->expected({})) << "a buffer was touched";
        }
    }
}

TEST_F(Retrieval, NullBuffersAreRefusedBeforeThePendingCount) {
    const std::function<int(bool, bool, bool)> calls[] = {
        [](bool n1, bool n2, bool n3) {
            static char t[3][text_size];
            return p::get_read_data(dc(), n1 ? nullptr : t[0], n2 ? nullptr : t[1],
                                    n3 ? nullptr : t[2]);
        },
        [](bool n1, bool n2, bool n3) {
            static uint8_t r[3][raw_size];
            return p::get_raw_read_data(dc(), n1 ? nullptr : r[0], n2 ? nullptr : r[1],
                                        n3 ? nullptr : r[2]);
        },
    };
    const bool nulls[][3] = {{true, false, false}, {false, true, false}, {false, false, true}};
    for (const auto& call : calls) {
        for (const auto& n : nulls) {
            for (bool unavailable : {false, true}) {
                channel::reset();
                channel::arrive(B({0x1B, 0x73, 0x3F, 0x1B, 0x30}));
                if (unavailable)
                    channel::set_pending(-1);
                EXPECT_EQ(call(n[0], n[1], n[2]), -3);
                EXPECT_EQ(channel::pending_calls(), 0);
                EXPECT_EQ(channel::left().size(), 5u) << "consumed with a null buffer";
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
        channel::reset();
        channel::arrive(c.reply);
        EXPECT_EQ(p::get_write_erase_status(dc()), c.result);
        EXPECT_EQ(channel::left(), c.left);
        EXPECT_TRUE(channel::sent().empty());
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
        channel::reset();
        channel::arrive(c.reply);
        Guarded<text_size> t1, t2, t3;
        EXPECT_EQ(p::get_read_data(dc(), t1.text(), t2.text(), t3.text()), c.result);
        EXPECT_EQ(t1.actual(), t1.expected(c.t1)) << "track 1";
        EXPECT_EQ(t2.actual(), t2.expected(c.t2)) << "track 2";
        EXPECT_EQ(t3.actual(), t3.expected(c.t3)) << "track 3";
        EXPECT_EQ(channel::left(), c.left);
        EXPECT_TRUE(channel::sent().empty());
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
        channel::reset();
        channel::arrive(c.reply);
        Guarded<raw_size> r1, r2, r3;
        EXPECT_EQ(p::get_raw_read_data(dc(), r1.bytes, r2.bytes, r3.bytes), c.result);
        EXPECT_EQ(r1.actual(), r1.expected(c.r1)) << "track 1";
        EXPECT_EQ(r2.actual(), r2.expected(c.r2)) << "track 2";
        EXPECT_EQ(r3.actual(), r3.expected(c.r3)) << "track 3";
        EXPECT_EQ(channel::left(), c.left);
        EXPECT_TRUE(channel::sent().empty());
    }
}

// Unknown lengths are taken a byte at a time; a block's data, whose length
// the reply states, in one receive.
TEST_F(Retrieval, ReceiveSizesFollowWhatTheReplyStates) {
    channel::arrive(B({0x1B, 0x73, 0x1B, 0x01, 0x03, 0xAA, 0xBB, 0xCC, 0x3F, 0x1B, 0x30}));
    Guarded<raw_size> r1, r2, r3;
    EXPECT_EQ(p::get_raw_read_data(dc(), r1.bytes, r2.bytes, r3.bytes), 48);
    EXPECT_EQ(channel::receives(), (std::vector<uint32_t>{2, 1, 2, 3, 1, 1, 1}));

    channel::reset();
    channel::arrive(B({0x1B, 0x73, 0x1B, 0x01, 0x41, 0x3F, 0x1C, 0x1B, 0x30}));
    Guarded<text_size> t1, t2, t3;
    EXPECT_EQ(p::get_read_data(dc(), t1.text(), t2.text(), t3.text()), 48);
    EXPECT_EQ(channel::receives(), (std::vector<uint32_t>{2, 1, 1, 1, 1, 1, 2}));
}

// Each poll that reads does so inside a reply budget of the channel: every
// receive carries the budget's time left (at most 100 + 1 * 1024 ms over
// this transport), whatever the result; a command's own receive outside
// any poll carries no limit.
TEST_F(Retrieval, PollsReceiveWithinTheReplyBudget) {
    Guarded<raw_size> r1, r2, r3;
    Guarded<text_size> t1, t2, t3;
    const std::function<int()> polls[] = {
        [] { return p::get_write_erase_status(dc()); },
        [&] { return p::get_read_data(dc(), t1.text(), t2.text(), t3.text()); },
        [&] { return p::get_raw_read_data(dc(), r1.bytes, r2.bytes, r3.bytes); },
    };
    const Bytes replies[] = {
        B({0x1B, 0x30}),
        B({0x1B, 0x73, 0x1B, 0x01, 0x3F, 0x1C, 0x1B, 0x30}),
        B({0x1B, 0x73, 0x1B, 0x01, 0x01, 0xAA, 0x3F, 0x1B, 0x30}),
    };
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        for (const Bytes& reply : {replies[i], Bytes{0x1B}}) {
            channel::reset();
            channel::arrive(reply);
            EXPECT_EQ(polls[i](), reply.size() > 1 ? 48 : -2);
            ASSERT_FALSE(channel::wait_limits().empty());
            for (uint32_t limit : channel::wait_limits()) {
                EXPECT_GT(limit, 0u);
                EXPECT_LE(limit, 1124u);
            }
        }
    }
    channel::reset();
    channel::answer(B({0x1B, 'y'}));
    EXPECT_EQ(p::comm_test(dc()), 48);
    EXPECT_EQ(channel::wait_limits(), std::vector<uint32_t>{tolvex::no_wait_limit});
}

// The budget ends a reply that never ends, in every loop of both grammars:
// a poll takes at most 1024 bytes, so a reply of exactly 1024 still gives
// its result, one of 1025 gives -2, and so does an endless stream, with no
// more than 1024 bytes taken. The next command sent works as ever.
TEST_F(Retrieval, ReplyBudgetBoundsEveryLoopOfTheGrammars) {
    using namespace tolvex::test;
    const Bytes endless_esc = join(B({0x1B, 0x73}), Bytes(5000, 0x1B));
    const Bytes endless_tracks = join(B({0x1B, 0x73, 0x1B}), repeat({0x05, 0x1B}, 2500));
    const Bytes endless_gaps = join(B({0x1B, 0x73}), Bytes(5000, 0x00));
    const Bytes endless_blocks = join(B({0x1B, 0x73}), repeat({0x1B, 0x04, 0x01, 0x00}, 1250));
    const Bytes endless_end = join(B({0x1B, 0x73, 0x3F}), Bytes(5000, 0x1C));
    struct Case {
        const char* what;
        bool raw;
        Bytes reply;
        int result;
    };
    const Case cases[] = {
        {"read reply of 1024 bytes", false, padded_read_reply(1024), 48},
        {"read reply of 1025 bytes", false, padded_read_reply(1025), -2},
        {"raw reply of 1024 bytes", true, padded_raw_reply(1024), 48},
        {"raw reply of 1025 bytes", true, padded_raw_reply(1025), -2},
        {"ESC s, then ESC without end", false, endless_esc, -2},
        {"tracks numbered 5 without end", false, endless_tracks, -2},
        {"gap bytes without end", true, endless_gaps, -2},
        {"blocks of track 4 without end", true, endless_blocks, -2},
        {"no ESC before the status", true, endless_end, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        channel::reset();
        channel::arrive(c.reply);
        Guarded<raw_size> r1, r2, r3;
        Guarded<text_size> t1, t2, t3;
        const int result = c.raw ? p::get_raw_read_data(dc(), r1.bytes, r2.bytes, r3.bytes)
                                 : p::get_read_data(dc(), t1.text(), t2.text(), t3.text());
        EXPECT_EQ(result, c.result);
        const size_t taken = c.reply.size() - channel::left().size();
        EXPECT_LE(taken, 1024u);
        if (c.result == -2) {
            EXPECT_GE(taken, 1021u) << "given up only at the bound";
        }
        for (const auto* guard : {&r1, &r2, &r3}) {
            EXPECT_EQ(Bytes(guard->bytes + raw_size, guard->bytes + raw_size + guard_size),
                      Bytes(guard_size, fill));
        }
        if (c.result == 48 && c.raw) {
            const Bytes want = block(1);
            EXPECT_EQ(Bytes(r1.bytes, r1.bytes + raw_size), Bytes(want.begin() + 2, want.end()));
        }
        if (c.result == 48 && !c.raw) {
            EXPECT_EQ(Bytes(t1.bytes, t1.bytes + text_size), join(padded_read_text(1024), {0}));
        }
        channel::answer(B({0x1B, 'y'}));
        EXPECT_EQ(p::comm_test(dc()), 48) << "the next command";
    }
}

} // namespace
