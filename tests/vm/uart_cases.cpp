// The serial link against the kernel's 8250 UART driver: a static program
// run inside the test VM (run-vm.sh --serial-emu), whose second serial port,
// /dev/ttyS1, is a 16550A that the 8250 driver runs. Its far end is
// tolvex-emu on the host, behind qemu's host serial-device backend on a
// pseudo-terminal, the one backend that passes the modem lines through: CTS,
// DSR and DCD read low, as over a three-wire cable. The emulator's control
// line is the third port, /dev/ttyS2. TOLVEX_E2E_PORT and TOLVEX_E2E_CONTROL
// name the two (tests/e2e/rig.h).
//
// Beside its own cases the program runs the card cases every transport
// runs (tests/cards).
//
// What a pseudo-terminal cannot show and a UART does: the rates the driver
// takes and the ones it ignores, a fresh port's XON/XOFF, and a transmit
// queue that a held line keeps (RTS/CTS with CTS low), which a driver's
// close waits for (closing_wait, 30 s by default).
//
// With --try-open NAME BAUD the program only opens the port through the
// library and exits 0 when that gave 1, else 1: the other process of the
// exclusivity case.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "emu/device.h"
#include "tests/cards/card_cases.h"
#include "tests/support/poll_reply.h"
#include "tests/support/pty.h"
#include "tests/support/read_buffers.h"
#include "tests/support/serial_rig.h"
#include "tolvex.h"

namespace {

// The shared helpers: clock, control line, read buffers, polling.
using namespace tolvex::test;

using Bytes = std::vector<uint8_t>;

// A time the report of a run shows (the console log of the VM).
void measured(const std::string& what, long long ms) {
    std::printf("[ measured ] %s: %lld ms\n", what.c_str(), ms);
    std::fflush(stdout);
}

const char* port_path() {
    return tolvex::test::rig_port(); // "/dev/ttyS1"
}

// The port's name under /dev ("ttyS1"), as a host may give it.
const char* port_name() {
    return port_path() + std::strlen("/dev/");
}

// A descriptor of our own on the port beside the library's (root passes
// the library's exclusive mode; its lock only keeps other openers that lock
// out). The port's settings and queues are the same for every descriptor.
struct Probe {
    int fd;
    Probe() : fd(::open(port_path(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        EXPECT_GE(fd, 0) << port_path() << ": " << std::strerror(errno);
    }
    ~Probe() {
        if (fd >= 0)
            ::close(fd);
    }
    termios attrs() const {
        termios t{};
        EXPECT_EQ(tcgetattr(fd, &t), 0);
        return t;
    }
    int queued_out() const {
        int n = -1;
        EXPECT_EQ(ioctl(fd, TIOCOUTQ, &n), 0);
        return n;
    }
};

// The port as another program may have left it: cooked, 7E2 at 2400 baud,
// without CLOCAL, with XON/XOFF both ways and the ICRNL of a fresh port,
// and RTS/CTS as asked.
void leave_port(bool rts_cts) {
    Probe p;
    termios t = p.attrs();
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CRTSCTS | CLOCAL);
    t.c_cflag |= CS7 | PARENB | CSTOPB | CREAD | (rts_cts ? CRTSCTS : 0);
    t.c_iflag |= ICRNL | IXON | IXOFF | IXANY;
    t.c_oflag |= OPOST;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cfsetspeed(&t, B2400);
    ASSERT_EQ(tcsetattr(p.fd, TCSANOW, &t), 0);
}

// Whether this process holds a descriptor on the port.
bool holds_port() {
    return tolvex::test::descriptor_on(port_path(), -1) >= 0;
}

std::string hex(const Bytes& bytes) {
    std::string s;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X", v);
        s += b;
    }
    return s;
}

// Every byte value once, over three tracks, and again the ones a terminal
// may act on: XON, XOFF, CR, LF, the interrupt, quit, erase and end-of-file
// characters, 0xFF (the marker of a parity error) and NUL.
Bytes every_value(int track) {
    Bytes b;
    if (track == 0) {
        for (int v = 0; v <= 0xFE; ++v)
            b.push_back(static_cast<uint8_t>(v));
    } else if (track == 1) {
        b = {0xFF, 0x11, 0x13, 0x11, 0x13, 0x13, 0x11};
    } else {
        b = {0x0D, 0x0A, 0x03, 0x1C, 0x7F, 0x04, 0xFF, 0xFF, 0x00, 0x1B, 0x0A, 0x0D, 0x1B};
    }
    return b;
}

// The card the emulator holds for a test: the shared sample.
void sample_card() {
    for (int i = 0; i < 3; ++i)
        control("track " + std::to_string(i + 1) + " " + kCardText[i]);
}

class Uart : public ::testing::Test {
  protected:
    void SetUp() override {
        control("power-on");
        sample_card();
        control("card-present on");
        leave_port(false);
    }
    void TearDown() override {
        MSR_ExitComm();
        leave_port(false);
    }
};

// ------------------------------------------------------ opens and lines ---

struct LineCase {
    const char* what;
    bool by_path; // the path, else the name under /dev
    unsigned baud;
    bool rts_cts; // the port's hardware flow control before the open
    int opened;   // MSR_InitComm
    int sent;     // MSR_CommTest once open
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.what;
}

// Each row opens the port as another program left it, reads back the line
// the driver now runs, exchanges one command and closes. With RTS/CTS kept
// and CTS low the line holds what is sent: the send fails within the write
// deadline (t + 20 ms per byte), leaves nothing queued, and the close does
// not wait on the driver.
const LineCase kLines[] = {
    {"by path at 9600", true, 9600, false, 1, MSR_OK},
    {"by name at 1200", false, 1200, false, 1, MSR_OK},
    {"by name at 19200", false, 19200, false, 1, MSR_OK},
    {"115200, the UART's highest rate", false, 115200, false, 1, MSR_OK},
    {"28800, a rate with no B-constant, which the UART makes exactly", true, 28800, false, 1,
     MSR_OK},
    {"250000, which the driver ignores and the read-back catches", false, 250000, false, 0, 0},
    {"RTS/CTS kept and CTS low at 9600: the send is held", false, 9600, true, 1, MSR_ERR_SEND},
    {"RTS/CTS kept and CTS low at 115200: the send is held", true, 115200, true, 1, MSR_ERR_SEND},
};

class UartLine : public Uart, public ::testing::WithParamInterface<LineCase> {};

TEST_P(UartLine, OpensRawAtTheRateKeepsRtsCtsAndClosesAtOnce) {
    const LineCase& c = GetParam();
    leave_port(c.rts_cts);
    ASSERT_EQ(MSR_InitComm(c.by_path ? port_path() : port_name(), c.baud), c.opened);
    if (c.opened == 0) {
        EXPECT_FALSE(holds_port());
        return;
    }
    {
        Probe p;
        const termios t = p.attrs();
        EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u) << "software flow control";
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rts_cts);
        const tolvex::test::LineSpeed speed = tolvex::test::line_speed(p.fd);
        EXPECT_EQ(speed.out, c.baud);
        EXPECT_EQ(speed.in, c.baud);
    }

    const unsigned t = 14400 / c.baud + 1;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(MSR_CommTest(), c.sent);
    const long long send_ms = ms_since(start);
    if (c.sent == MSR_ERR_SEND) {
        measured(std::string(c.what) + ": failed send", send_ms);
        EXPECT_GE(send_ms, t + 20 * 2 - 1) << "given up before the write deadline";
        EXPECT_LT(send_ms, 1000);
        EXPECT_EQ(Probe().queued_out(), 0) << "the held bytes stay queued";
    }

    start = Clock::now();
    MSR_ExitComm();
    const long long close_ms = ms_since(start);
    measured(std::string(c.what) + ": close", close_ms);
    EXPECT_LT(close_ms, 1000);
    EXPECT_FALSE(holds_port());
}

INSTANTIATE_TEST_SUITE_P(Rows, UartLine, ::testing::ValuesIn(kLines));

// Output that another opener queued while the line is held is the driver's
// to wait for at the last close; the library's close drops it instead.
TEST_F(Uart, CloseDropsWhatTheHeldLineKeeps) {
    leave_port(true);
    ASSERT_EQ(MSR_InitComm(port_path(), 9600), 1);
    {
        Probe p;
        const uint8_t bytes[64] = {};
        ASSERT_EQ(::write(p.fd, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
        EXPECT_EQ(p.queued_out(), static_cast<int>(sizeof bytes)) << "the line did not hold them";
    }
    const Clock::time_point start = Clock::now();
    MSR_ExitComm();
    const long long close_ms = ms_since(start);
    measured("close with 64 bytes held", close_ms);
    EXPECT_LT(close_ms, 1000);
}

// -------------------------------------------------- the device's replies ---

enum class Exchange { comm_test, firmware, raw_read, raw_write };

struct ReplyCase {
    const char* what;
    const char* faults; // the emulator's faults for the exchange
    Exchange exchange;
    int expected;
    // Time for what the device sends after a reply (the rest of a paused
    // one, stray bytes) to arrive before the next command: the send drops
    // what waits, not what is still on its way.
    int settle_ms;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.what;
}

// At 9600 baud, t = 2 ms: a reply of n bytes within 100 + 2n ms, no more
// than 22 ms between two of its bytes.
const ReplyCase kReplies[] = {
    {"a raw read holding every byte value", "none", Exchange::raw_read, MSR_OK, 0},
    {"a raw write holding every byte value, read back", "none", Exchange::raw_write, MSR_OK, 0},
    {"a silent device", "silent", Exchange::comm_test, MSR_ERR_RECEIVE, 0},
    {"60 ms between two bytes of a 9-byte reply", "pause=60", Exchange::firmware, MSR_ERR_RECEIVE,
     150},
    {"stale bytes after every reply", "leftover", Exchange::comm_test, MSR_OK, 100},
};

class UartReply : public Uart, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(UartReply, GivesItsResultAndTheLinkGoesOn) {
    const ReplyCase& c = GetParam();
    ASSERT_EQ(MSR_InitComm(port_path(), 9600), 1);
    Bytes expected[3];
    if (c.exchange == Exchange::raw_read) {
        for (int i = 0; i < 3; ++i) {
            expected[i] = every_value(i);
            control("raw " + std::to_string(i + 1) + " " + hex(expected[i]));
        }
    }
    control(std::string("fault ") + c.faults);

    const Clock::time_point start = Clock::now();
    switch (c.exchange) {
    case Exchange::comm_test:
        EXPECT_EQ(MSR_CommTest(), c.expected);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.settle_ms));
        EXPECT_EQ(MSR_CommTest(), c.expected) << "again";
        break;
    case Exchange::firmware: {
        unsigned char fw[MSR_FIRMWARE_BUFFER_SIZE];
        std::memset(fw, 0x55, sizeof fw);
        EXPECT_EQ(MSR_Get_Firmware_Version(fw), c.expected);
        break;
    }
    case Exchange::raw_write: {
        unsigned char w[3][MSR_RAW_TRACK_SIZE];
        for (int i = 0; i < 3; ++i) {
            const Bytes b = every_value(i);
            w[i][0] = static_cast<unsigned char>(b.size());
            std::memcpy(w[i] + 1, b.data(), b.size());
            // The device keeps the bits in read order, with two blank bytes
            // of stripe behind them (up to 255 bytes in all).
            expected[i] = tolvex::emu::reverse_bits(b.data(), b.size());
            expected[i].resize(std::min<size_t>(b.size() + 2, 255), 0);
        }
        ASSERT_EQ(MSR_Raw_Write(w[0], w[1], w[2]), MSR_OK);
        ASSERT_EQ(poll_reply([] { return MSR_Get_Write_Erase_Status(); }), MSR_OK);
    }
        [[fallthrough]]; // and read it back
    case Exchange::raw_read: {
        Raws raws;
        ASSERT_EQ(MSR_Raw_Read(), MSR_OK);
        ASSERT_EQ(poll_reply([&] { return raws.get(); }), c.expected);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(raws.track(i), expected[i]) << "track " << i + 1;
        break;
    }
    }
    measured(c.what, ms_since(start));

    control("fault none");
    std::this_thread::sleep_for(std::chrono::milliseconds(c.settle_ms));
    EXPECT_EQ(MSR_CommTest(), MSR_OK) << "afterwards";
}

INSTANTIATE_TEST_SUITE_P(Rows, UartReply, ::testing::ValuesIn(kReplies));

// The silent device is waited for, the read's whole time (104 ms for a
// two-byte reply at 9600), not given up at once.
TEST_F(Uart, ASilentDeviceIsWaitedFor) {
    ASSERT_EQ(MSR_InitComm(port_path(), 9600), 1);
    control("fault silent");
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(MSR_CommTest(), MSR_ERR_RECEIVE);
    const long long ms = ms_since(start);
    measured("silent device, CommTest at 9600", ms);
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, 1000);
}

// ------------------------------------------------- openers and reopening ---

// Runs this program with --try-open: whether another process gets the port.
bool other_process_opens(const char* name) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/proc/self/exe", "guest", "--try-open", name, "9600", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Uart, OneOpenerAcrossProcesses) {
    ASSERT_EQ(MSR_InitComm(port_name(), 9600), 1);
    EXPECT_FALSE(other_process_opens(port_path()));
    EXPECT_FALSE(other_process_opens(port_name()));
    EXPECT_EQ(MSR_CommTest(), MSR_OK) << "the holder's link";
    MSR_ExitComm();
    EXPECT_TRUE(other_process_opens(port_name()));
    EXPECT_TRUE(other_process_opens(port_path())) << "the other process gave the port back";
}

TEST_F(Uart, ReopensAfterClose) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(MSR_InitComm(round % 2 ? port_name() : port_path(), round ? 19200 : 9600), 1);
        EXPECT_EQ(MSR_CommTest(), MSR_OK);
        char t[3][MSR_TRACK_TEXT_SIZE];
        ASSERT_EQ(MSR_Read(), MSR_OK);
        ASSERT_EQ(poll_reply([&] { return MSR_Get_Read_Data(t[0], t[1], t[2]); }), MSR_OK);
        EXPECT_STREQ(t[1], kCardText[1]);
        MSR_ExitComm();
        EXPECT_FALSE(holds_port());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--try-open") == 0) {
        const int opened = MSR_InitComm(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
        MSR_ExitComm();
        return opened == 1 ? 0 : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
