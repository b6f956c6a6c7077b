// Misbehaving devices against the polls, through the shared library's
// exports on a pseudo-terminal: endless streams into each loop of the reply
// grammars, a device too slow for any reply, one that vanishes mid-poll,
// XON and XOFF inside data, and the reply budget's edges. Each row gives its
// code within a loose time, leaves the caller's guard bytes alone, and the
// link answers the next command.
#include "tests/link/fault_replies.h"
#include "tests/support/pty.h"
#include "tolvex.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace tolvex::test;

// t = 1 ms at this rate: a poll may take 100 + 1024 ms.
constexpr unsigned baud = 115200;
constexpr long long budget_ms = 100 + 1 * 1024;

constexpr uint8_t fill = 0xEE;
constexpr size_t guard = 8;

// The three buffers of a poll, each followed by guard bytes.
struct Buffers {
    uint8_t text[3][MSR_TRACK_TEXT_SIZE + guard];
    uint8_t raw[3][MSR_RAW_TRACK_SIZE + guard];
    Buffers() {
        std::memset(text, fill, sizeof text);
        std::memset(raw, fill, sizeof raw);
    }
    bool guards_intact() const {
        for (int i = 0; i < 3; ++i) {
            for (size_t g = 0; g < guard; ++g) {
                if (text[i][MSR_TRACK_TEXT_SIZE + g] != fill ||
                    raw[i][MSR_RAW_TRACK_SIZE + g] != fill)
                    return false;
            }
        }
        return true;
    }
    int read() {
        return MSR_Get_Read_Data(reinterpret_cast<char*>(text[0]), reinterpret_cast<char*>(text[1]),
                                 reinterpret_cast<char*>(text[2]));
    }
    int raw_read() { return MSR_Get_RawRead_Data(raw[0], raw[1], raw[2]); }
};

using tolvex::test::block;
using tolvex::test::padded_raw_reply;
using tolvex::test::padded_read_reply;
using tolvex::test::padded_read_text;

enum class Poll { read, raw };

struct FaultCase {
    const char* what;
    Poll poll;
    std::function<void(Device&)> script; // arms the device for the command
    int result;
    long long min_ms, max_ms; // loose bounds on the poll that read
    std::function<void(const Buffers&)> check = [](const Buffers&) {};
    bool vanishes = false;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.what;
}

class Faults : public ::testing::TestWithParam<FaultCase> {
  protected:
    void SetUp() override {
        MSR_ExitComm();
        // As a fresh Linux terminal starts: software flow control on.
        termios t = pty.attrs();
        t.c_iflag |= IXON | IXOFF | IXANY;
        pty.set_attrs(t);
        ASSERT_EQ(MSR_InitComm(pty.path.c_str(), baud), 1);
    }
    void TearDown() override { MSR_ExitComm(); }
    Pty pty;
    Device device{pty.master};
};

// The most a receive allows between two bytes at this rate (t + 20 ms).
constexpr Ms interval{21};

TEST_P(Faults, PollEndsWithinItsBudgetAndTheLinkGoesOn) {
    const FaultCase& c = GetParam();
    // A paced reply proves the budget only if the device kept its pace: on
    // a loaded machine its thread may oversleep past the interval, which
    // ends the poll early for another reason. Such a run is made again.
    for (int attempt = 1;; ++attempt) {
        c.script(device);
        ASSERT_EQ(c.poll == Poll::read ? MSR_Read() : MSR_Raw_Read(), MSR_OK);
        Buffers buffers;
        // Polled as a host does; the poll that finds the reply is timed.
        const auto first = Clock::now();
        int result;
        long long took;
        do {
            const auto start = Clock::now();
            result = c.poll == Poll::read ? buffers.read() : buffers.raw_read();
            took = ms_since(start);
        } while (result == MSR_NO_REPLY_YET && ms_since(first) < 5000);
        if (c.vanishes) {
            ASSERT_TRUE(device.wait_answered());
            pty.master = -1; // the device closed it
        } else {
            device.stop_answering();
        }
        if (took < c.min_ms && device.widest_gap() >= interval && attempt < 3) {
            std::this_thread::sleep_for(Ms(20)); // the last bytes reach the queue
            continue;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.max_ms);
        EXPECT_TRUE(buffers.guards_intact());
        c.check(buffers);
        break;
    }

    if (c.vanishes) {
        const auto start = Clock::now();
        EXPECT_EQ(MSR_CommTest(), MSR_ERR_SEND) << "the device is gone";
        EXPECT_LE(ms_since(start), 1000);
        return;
    }
    // Bytes the device wrote last may still be on their way into the
    // port's queue; the next send must find them there to drop them.
    std::this_thread::sleep_for(Ms(20));
    device.answer(2, {0x1B, 'y'});
    EXPECT_EQ(MSR_CommTest(), MSR_OK) << "the next command";
}

const auto endless = Ms(5000);

INSTANTIATE_TEST_SUITE_P(
    Rows, Faults,
    ::testing::Values(
        FaultCase{"ESC s then endless ESC", Poll::read,
                  [](Device& d) {
                      d.flood(2, {0x1B, 0x73}, {0x1B}, endless);
                  },
                  MSR_ERR_RECEIVE, 0, 1000},
        FaultCase{"endless tracks numbered 5", Poll::read,
                  [](Device& d) {
                      d.flood(2, {0x1B, 0x73, 0x1B}, {0x05, 0x1B}, endless);
                  },
                  MSR_ERR_RECEIVE, 0, 1000},
        FaultCase{"a track that never ends", Poll::read,
                  [](Device& d) {
                      d.flood(2, {0x1B, 0x73, 0x1B, 0x01}, {'A'}, endless);
                  },
                  MSR_ERR_TRACK, 0, 1000},
        FaultCase{"endless gap bytes before a raw block", Poll::raw,
                  [](Device& d) {
                      d.flood(2, {0x1B, 0x73}, {0x00}, endless);
                  },
                  MSR_ERR_RECEIVE, 0, 1000},
        FaultCase{"endless raw blocks of track 4", Poll::raw,
                  [](Device& d) {
                      d.flood(2, {0x1B, 0x73}, {0x1B, 0x04, 0x01, 0x00}, endless);
                  },
                  MSR_ERR_RECEIVE, 0, 1000},
        FaultCase{"endless bytes before the closing ESC", Poll::raw,
                  [](Device& d) {
                      d.flood(2, {0x1B, 0x73, 0x3F}, {0x1C}, endless);
                  },
                  MSR_ERR_RECEIVE, 0, 1000},
        // 90 ms between bytes is past the 21 ms a receive allows between
        // two: the header's receive ends it at once.
        FaultCase{"slow device: a good reply, 90 ms between bytes", Poll::read,
                  [](Device& d) { d.answer(2, padded_read_reply(376), Ms(0), Ms(90)); },
                  MSR_ERR_RECEIVE, 0, 1000},
        // Each byte comes well inside the 21 ms that a receive allows
        // between two bytes, yet the reply would take 3 s.
        FaultCase{"slow device: a good reply, 3 ms between bytes", Poll::read,
                  [](Device& d) { d.answer(2, padded_read_reply(1024), Ms(0), Ms(3)); },
                  MSR_ERR_RECEIVE, budget_ms * 85 / 100, budget_ms + 1000},
        FaultCase{
            "device vanishes mid-poll", Poll::raw,
            [](Device& d) {
                d.answer_and_vanish(2, {0x1B, 0x73, 0x1B, 0x01, 0x05, 0x11}, Ms(100));
            },
            MSR_ERR_RECEIVE, 0, 1000,
            [](const Buffers& b) { EXPECT_EQ(b.raw[0][0], 0) << "the cut block is not stored"; },
            true},
        FaultCase{
            "XON and XOFF inside raw data", Poll::raw,
            [](Device& d) {
                d.answer(2, {0x1B, 0x73, 0x1B, 0x02, 0x05, 0x11, 0x13, 0x11, 0x13, 0x41, 0x3F, 0x1C,
                             0x1B, 0x30});
            },
            MSR_OK, 0, 1000,
            [](const Buffers& b) {
                EXPECT_EQ(Bytes(b.raw[1], b.raw[1] + 6), (Bytes{5, 0x11, 0x13, 0x11, 0x13, 0x41}));
            }},
        FaultCase{"a read reply of 1024 bytes", Poll::read,
                  [](Device& d) { d.answer(2, padded_read_reply(1024)); }, MSR_OK, 0, 1000,
                  [](const Buffers& b) {
                      EXPECT_EQ(Bytes(b.text[0], b.text[0] + 122),
                                tolvex::test::join(padded_read_text(1024), {0}));
                      EXPECT_EQ(b.text[1][0], 0);
                  }},
        FaultCase{"a read reply of 1025 bytes", Poll::read,
                  [](Device& d) { d.answer(2, padded_read_reply(1025)); }, MSR_ERR_RECEIVE, 0,
                  1000},
        FaultCase{"a raw reply of 1024 bytes", Poll::raw,
                  [](Device& d) { d.answer(2, padded_raw_reply(1024)); }, MSR_OK, 0, 1000,
                  [](const Buffers& b) {
                      for (uint8_t track = 1; track <= 3; ++track) {
                          const Bytes want = block(track);
                          EXPECT_EQ(Bytes(b.raw[track - 1], b.raw[track - 1] + 256),
                                    Bytes(want.begin() + 2, want.end()))
                              << "track " << int(track) << ", every byte value as sent";
                      }
                  }},
        FaultCase{"a raw reply of 1025 bytes", Poll::raw,
                  [](Device& d) { d.answer(2, padded_raw_reply(1025)); }, MSR_ERR_RECEIVE, 0,
                  1000}));

} // namespace
