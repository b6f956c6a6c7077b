// The POSIX serial port itself (link/serial_port_posix.cpp) on a
// pseudo-terminal: its time limits, signals, hang-ups and queues, with
// settings chosen to make each limit show.
#include "link/serial_port.h"
#include "tests/support/pty.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

namespace port = tolvex::serial_port;
using namespace tolvex::test;
using Clock = std::chrono::steady_clock;

// Keeps a helper thread from taking the signals meant for the test's own.
void block_signals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

port::Settings settings(uint32_t interval, uint32_t per_byte, uint32_t constant,
                        uint32_t write_per_byte = 20, uint32_t write_constant = 2) {
    return port::Settings{9600, 2048, interval, per_byte, constant, write_per_byte, write_constant};
}

class PosixPort : public ::testing::Test {
  protected:
    void TearDown() override { close_port(); }
    bool open_port(const char* path, const port::Settings& s) {
        p = port::open(path, s);
        return p != nullptr;
    }
    void close_port() {
        port::close(p);
        p = nullptr;
    }
    port::Port* p = nullptr; // the port under test
    // Waits until the port's input queue holds n bytes.
    void await_queued(int n) {
        const auto start = Clock::now();
        while (pty.queued_for_port() < n && ms_since(start) < 2000)
            std::this_thread::sleep_for(Ms(1));
        ASSERT_EQ(pty.queued_for_port(), n);
    }
    Pty pty;
};

TEST_F(PosixPort, NothingWorksWithoutAnOpenPort) {
    uint8_t b[2] = {};
    EXPECT_FALSE(port::write(p, b, 2));
    EXPECT_FALSE(port::read(p, b, 2));
    EXPECT_FALSE(port::read(p, b, 0));
    EXPECT_FALSE(port::purge(p));
    EXPECT_EQ(port::pending(p), -1);
    close_port();
}

// Ports are objects of their own: two open at once, each on its own
// terminal, and a second open of a terminal one of them holds is refused.
TEST_F(PosixPort, TwoPortsOpenAtOnceEachOnItsOwn) {
    ASSERT_TRUE(open_port(pty.path.c_str(), settings(20, 1, 100)));
    Pty other;
    port::Port* q = port::open(other.path.c_str(), settings(20, 1, 100));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(port::open(pty.path.c_str(), settings(20, 1, 100)), nullptr) << "held by p";
    const uint8_t b[1] = {'q'}, c[1] = {'r'};
    EXPECT_TRUE(port::write(p, b, 1));
    EXPECT_TRUE(port::write(q, c, 1));
    uint8_t got = 0;
    ASSERT_EQ(::read(pty.master, &got, 1), 1);
    EXPECT_EQ(got, 'q');
    ASSERT_EQ(::read(other.master, &got, 1), 1);
    EXPECT_EQ(got, 'r');
    port::close(q);
    EXPECT_EQ(descriptor_on(other.path, other.slave), -1);
}

struct ReadCase {
    const char* what;
    port::Settings settings;
    uint32_t count;
    Bytes queued_before; // in the input queue when the read starts
    Bytes trickled;      // sent during the read: the first after first_ms, then one per gap
    int first_ms;
    int gap_ms;
    bool result;
    long long min_ms, max_ms; // loose bounds on the read's duration
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.what;
}

class PosixRead : public PosixPort, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PosixRead, EndsByItsTimeLimits) {
    const ReadCase& c = GetParam();
    ASSERT_TRUE(open_port(pty.path.c_str(), c.settings));
    Device device(pty.master);
    device.send(c.queued_before);
    await_queued(static_cast<int>(c.queued_before.size()));
    std::thread trickle([&] {
        block_signals();
        for (size_t i = 0; i < c.trickled.size(); ++i) {
            std::this_thread::sleep_for(Ms(i == 0 ? c.first_ms : c.gap_ms));
            device.send({c.trickled[i]});
        }
    });
    uint8_t dest[16];
    std::memset(dest, 0xAA, sizeof dest);
    const auto start = Clock::now();
    const bool ok = port::read(p, dest, c.count);
    const long long took = ms_since(start);
    trickle.join();
    EXPECT_EQ(ok, c.result);
    EXPECT_GE(took, c.min_ms);
    EXPECT_LE(took, c.max_ms);
    Bytes expected = c.queued_before;
    expected.insert(expected.end(), c.trickled.begin(), c.trickled.end());
    if (ok) {
        EXPECT_EQ(Bytes(dest, dest + c.count), Bytes(expected.begin(), expected.begin() + c.count));
    }
    EXPECT_EQ(dest[c.count], 0xAA) << "nothing past the count";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixRead,
    ::testing::Values(
        ReadCase{"nothing asked for", settings(20, 1, 5000), 0, {}, {}, 0, 0, true, 0, 1000},
        ReadCase{"everything already queued",
                 settings(20, 1, 5000),
                 3,
                 {1, 2, 3},
                 {},
                 0,
                 0,
                 true,
                 0,
                 1000},
        ReadCase{"silent: total limit, constant plus per byte",
                 settings(5000, 30, 100),
                 4,
                 {},
                 {},
                 0,
                 0,
                 false,
                 215,
                 1500},
        ReadCase{"one byte then silence: interval",
                 settings(40, 0, 5000),
                 4,
                 {0x1B},
                 {},
                 0,
                 0,
                 false,
                 30,
                 1500},
        ReadCase{"interval starts only with the first byte",
                 settings(40, 0, 5000),
                 2,
                 {},
                 {0x1B, 'y'},
                 150,
                 5,
                 true,
                 140,
                 2500},
        ReadCase{"bytes closer than the interval",
                 settings(80, 0, 5000),
                 6,
                 {1},
                 {2, 3, 4, 5, 6},
                 15,
                 15,
                 true,
                 60,
                 2500}));

TEST_F(PosixPort, ReadTakesNoMoreThanItsCount) {
    ASSERT_TRUE(open_port(pty.path.c_str(), settings(20, 1, 100)));
    Device device(pty.master);
    device.send({1, 2, 3, 4, 5});
    await_queued(5);
    uint8_t dest[3];
    ASSERT_TRUE(port::read(p, dest, 3));
    EXPECT_EQ(port::pending(p), 2);
    ASSERT_TRUE(port::read(p, dest, 2));
    EXPECT_EQ(dest[0], 4);
    EXPECT_EQ(dest[1], 5);
    EXPECT_EQ(port::pending(p), 0);
}

// What one read() of the terminal took beyond a receive's count stays in
// the port for the next receives and counts as pending until taken, in
// every size of receive, also one longer than the port's own buffer.
TEST_F(PosixPort, BytesReadAheadServeLaterReceivesExactly) {
    ASSERT_TRUE(open_port(pty.path.c_str(), settings(20, 1, 2000)));
    Device device(pty.master);
    Bytes sent;
    for (int i = 0; i < 3000; ++i)
        sent.push_back(static_cast<uint8_t>(i * 7));
    device.send(sent);
    await_queued(3000);
    Bytes got(3000 + 1, 0xAA);
    size_t at = 0;
    for (uint32_t n : {1u, 1u, 2u, 255u, 1u, 1500u, 3u}) {
        ASSERT_TRUE(port::read(p, got.data() + at, n)) << "at " << at;
        at += n;
        EXPECT_EQ(port::pending(p), static_cast<int>(3000 - at));
    }
    for (; at < 3000; ++at)
        ASSERT_TRUE(port::read(p, got.data() + at, 1));
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 3000), sent);
    EXPECT_EQ(got[3000], 0xAA);
    EXPECT_EQ(port::pending(p), 0);
    uint8_t b;
    EXPECT_FALSE(port::read(p, &b, 1));
}

TEST_F(PosixPort, PurgeDropsWhatWaitsInThePortAndTheTerminal) {
    ASSERT_TRUE(open_port(pty.path.c_str(), settings(20, 1, 100)));
    Device device(pty.master);
    device.send({1, 2, 3, 4, 5});
    await_queued(5);
    uint8_t b;
    ASSERT_TRUE(port::read(p, &b, 1)); // the port now holds the other four
    device.send({6, 7});
    await_queued(2);
    EXPECT_EQ(port::pending(p), 6);
    ASSERT_TRUE(port::purge(p));
    EXPECT_EQ(port::pending(p), 0);
    EXPECT_FALSE(port::read(p, &b, 1));
    // Nor does a new open find anything of an earlier one.
    device.send({8, 9});
    await_queued(2);
    ASSERT_TRUE(port::read(p, &b, 1));
    close_port();
    ASSERT_TRUE(open_port(pty.path.c_str(), settings(20, 1, 100)));
    EXPECT_EQ(port::pending(p), 0);
}

// A caller's limit that comes before the port's own ends the read then.
TEST_F(PosixPort, WaitLimitEndsTheReadFirst) {
    ASSERT_TRUE(open_port(pty.path.c_str(), settings(5000, 0, 5000)));
    uint8_t b[2];
    const auto start = Clock::now();
    EXPECT_FALSE(port::read(p, b, 2, 60));
    const long long took = ms_since(start);
    EXPECT_GE(took, 55);
    EXPECT_LE(took, 1500);
}

TEST_F(PosixPort, PurgeDropsWhatWaits) {
    ASSERT_TRUE(open_port(pty.path.c_str(), settings(20, 1, 100)));
    Device device(pty.master);
    device.send({'s', 't', 'a', 'l', 'e'});
    await_queued(5);
    EXPECT_EQ(port::pending(p), 5);
    ASSERT_TRUE(port::purge(p));
    EXPECT_EQ(port::pending(p), 0);
    uint8_t b;
    EXPECT_FALSE(port::read(p, &b, 1));
}

TEST_F(PosixPort, WriteGivesUpOnADeviceThatTakesNothing) {
    // The device never reads: the terminal's queues fill and stay full.
    ASSERT_TRUE(open_port(pty.path.c_str(), settings(20, 1, 100, 0, 200)));
    static uint8_t big[1 << 20];
    const auto start = Clock::now();
    EXPECT_FALSE(port::write(p, big, sizeof big));
    const long long took = ms_since(start);
    EXPECT_GE(took, 150);
    EXPECT_LE(took, 2000);
}

// Every system call of the port meets EINTR while a signal storm runs; the
// limits must hold and no call may give up early.
class SignalStorm {
  public:
    SignalStorm() {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0; // no SA_RESTART: calls really are interrupted
        sigaction(SIGALRM, &sa, &old_);
        itimerval every{{0, 500}, {0, 500}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~SignalStorm() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }

  private:
    struct sigaction old_ {};
};

TEST_F(PosixPort, SignalsInterruptNothing) {
    Device device(pty.master);
    SignalStorm storm;
    ASSERT_TRUE(open_port(pty.path.c_str(), settings(5000, 0, 150)));
    uint8_t b[4];
    auto start = Clock::now();
    EXPECT_FALSE(port::read(p, b, 4));
    long long took = ms_since(start);
    EXPECT_GE(took, 140) << "a silent read under signals lasts its whole limit";
    EXPECT_LE(took, 1500);

    const uint8_t frame[3] = {0x1B, 0x76, 0x00};
    device.clear();
    ASSERT_TRUE(port::purge(p));
    ASSERT_TRUE(port::write(p, frame, 3));
    ASSERT_TRUE(device.wait_received(3));
    EXPECT_EQ(device.received(), Bytes(frame, frame + 3));

    std::thread trickle([&] {
        block_signals();
        for (uint8_t x : {9, 8, 7, 6}) {
            std::this_thread::sleep_for(Ms(10));
            device.send({x});
        }
    });
    EXPECT_TRUE(port::read(p, b, 4));
    trickle.join();
    EXPECT_EQ(b[3], 6);
}

TEST_F(PosixPort, DeviceGoneFailsWithoutWaitingOut) {
    ASSERT_TRUE(open_port(pty.path.c_str(), settings(5000, 0, 5000, 0, 5000)));
    std::thread hang_up([&] {
        block_signals();
        std::this_thread::sleep_for(Ms(50));
        pty.close_master();
    });
    uint8_t b[4];
    const auto start = Clock::now();
    EXPECT_FALSE(port::read(p, b, 4));
    EXPECT_LE(ms_since(start), 2000);
    hang_up.join();
    const auto again = Clock::now();
    EXPECT_FALSE(port::read(p, b, 4));
    EXPECT_FALSE(port::write(p, b, 4));
    EXPECT_LE(ms_since(again), 2000);
}

} // namespace
