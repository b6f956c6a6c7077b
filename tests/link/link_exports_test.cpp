// Link control, the serial channel and the single-shot commands through the
// shared library's exports, called as a host calls them, with a scripted
// device on the master side of a pseudo-terminal.
#include "tests/support/pty.h"
#include "tolvex.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tolvex::test;

// Started again as a second process (see open_in_other_process), the
// program only tries to open the port it is given and exits: 0 when the
// open succeeded, 1 when it failed. It opens as a host does, through
// MSR_InitComm, or as any other program does, with a plain open().
const char child_port_env[] = "TOLVEX_LINK_TEST_OPEN";
const char child_unprivileged_env[] = "TOLVEX_LINK_TEST_UNPRIVILEGED";
const char child_plain_env[] = "TOLVEX_LINK_TEST_PLAIN";
const int child = [] {
    const char* port = std::getenv(child_port_env);
    if (port == nullptr)
        return 0;
    if (std::getenv(child_unprivileged_env) != nullptr && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
    }
    if (std::getenv(child_plain_env) != nullptr)
        _exit(open(port, O_RDWR | O_NOCTTY | O_NONBLOCK) >= 0 ? 0 : 1);
    _exit(MSR_InitComm(port, 9600) == 1 ? 0 : 1);
}();

enum class Opener { host, host_other_user, plain_other_user };

// The exit code of a fresh process of this program that opens `port`, or -1.
int open_in_other_process(const std::string& port, Opener opener) {
    const std::string port_var = std::string(child_port_env) + "=" + port;
    const std::string user_var = std::string(child_unprivileged_env) + "=1";
    const std::string plain_var = std::string(child_plain_env) + "=1";
    char* envp[4] = {const_cast<char*>(port_var.c_str()), nullptr, nullptr, nullptr};
    if (opener != Opener::host)
        envp[1] = const_cast<char*>(user_var.c_str());
    if (opener == Opener::plain_other_user)
        envp[2] = const_cast<char*>(plain_var.c_str());
    char* argv[2] = {const_cast<char*>("link_exports_test"), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve("/proc/self/exe", argv, envp);
        _exit(127);
    }
    if (pid < 0)
        return -1;
    const auto start = Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (ms_since(start) > 10000) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(Ms(2));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Bytes ints(int a, int b) {
    Bytes out(2 * sizeof(int));
    std::memcpy(out.data(), &a, sizeof a);
    std::memcpy(out.data() + sizeof a, &b, sizeof b);
    return out;
}

class Link : public ::testing::Test {
  protected:
    void SetUp() override {
        MSR_ExitComm();
        baseline = open_descriptors();
    }
    void TearDown() override { MSR_ExitComm(); }

    int baseline = 0;
};

// A link on a pty at 9600 baud with its device.
class Command : public Link {
  protected:
    void SetUp() override {
        Link::SetUp();
        ASSERT_EQ(MSR_InitComm(pty.path.c_str(), 9600), 1);
    }
    Pty pty;
    Device device{pty.master};
};

// ------------------------------------------------------------ link control

TEST_F(Link, VersionText) {
    char buf[48];
    std::memset(buf, 0x7F, sizeof buf);
    EXPECT_EQ(MSR_GetDLL_Ver(buf), 11);
    EXPECT_STREQ(buf, "Tolvex v2.0");
    EXPECT_EQ(buf[12], 0x7F) << "nothing written past the NUL";
    EXPECT_EQ(MSR_GetDLL_Ver(nullptr), 0);
}

TEST_F(Link, VersionNumberIsTheProjectVersion) {
    EXPECT_EQ(tolvex_version(), TOLVEX_TEST_VERSION_NUMBER);
}

TEST_F(Link, RefusedOpensLeaveNothingBehind) {
    Pty pty;
    const int with_pty = open_descriptors();
    // An absolute name of 28 characters that leads to a real port.
    std::string long_name = "/tmp/tolvex-" + std::to_string(getpid()) + "-";
    long_name.resize(28, 'x');
    ASSERT_EQ(symlink(pty.path.c_str(), long_name.c_str()), 0);
    struct Case {
        const char* what;
        const char* name;
        unsigned baud;
    };
    const Case cases[] = {
        {"baud 0", pty.path.c_str(), 0},
        {"name of 28 characters", long_name.c_str(), 9600},
        {"missing port", "/dev/tolvex-no-such-port", 9600},
        {"missing port under /dev", "tolvex-no-such-port", 9600},
        {"null name", nullptr, 9600},
        {"not a terminal", "/dev/null", 9600},
        {"a directory", "/tmp", 9600},
        {"the empty name: /dev/ itself", "", 9600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MSR_InitComm(c.name, c.baud), 0);
        EXPECT_EQ(open_descriptors(), with_pty);
        EXPECT_EQ(MSR_Reset(), MSR_ERR_SEND);
    }
    unlink(long_name.c_str());
    // Nothing of the failures stays: the port opens as if they never were.
    EXPECT_EQ(MSR_InitComm(pty.path.c_str(), 9600), 1);
    EXPECT_EQ(open_descriptors(), with_pty + 1);
}

TEST_F(Link, NameOf27CharactersOpens) {
    Pty pty;
    std::string name = "/tmp/tolvex-" + std::to_string(getpid()) + "-";
    name.resize(27, 'x');
    ASSERT_EQ(symlink(pty.path.c_str(), name.c_str()), 0);
    EXPECT_EQ(MSR_InitComm(name.c_str(), 9600), 1);
    unlink(name.c_str());
}

TEST_F(Link, NameWithoutSlashIsUnderDev) {
    Pty pty;
    Device device(pty.master);
    ASSERT_EQ(MSR_InitComm(pty.under_dev().c_str(), 9600), 1);
    EXPECT_GE(descriptor_on(pty.path, pty.slave), 0);
    EXPECT_EQ(MSR_Reset(), MSR_OK);
    EXPECT_TRUE(device.wait_received(2));
}

TEST_F(Link, PortIsCloseOnExec) {
    Pty pty;
    ASSERT_EQ(MSR_InitComm(pty.path.c_str(), 9600), 1);
    const int fd = descriptor_on(pty.path, pty.slave);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

// A trace may hold card data in full: the file it makes is its owner's
// alone whatever the umask, and no program the host starts inherits it. A
// file already there keeps the mode its owner gave it.
TEST_F(Link, TraceFileIsTheOwnersAloneAndCloseOnExec) {
    char folder[] = "/tmp/tolvex-trace-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string made = std::string(folder) + "/made.txt";
    const std::string kept = std::string(folder) + "/kept.txt";
    const mode_t umask_before = umask(022);
    const int started = tolvex_trace_file(made.c_str(), TOLVEX_TRACE_DATA);
    struct stat st {};
    EXPECT_EQ(stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const int fd = descriptor_on(made, -1);
    EXPECT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    const int kept_fd = open(kept.c_str(), O_WRONLY | O_CREAT, 0640);
    ASSERT_GE(kept_fd, 0);
    close(kept_fd);
    chmod(kept.c_str(), 0640);
    EXPECT_EQ(tolvex_trace_file(kept.c_str(), 0), 1);
    EXPECT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    umask(umask_before);

    EXPECT_EQ(started, 1);
    EXPECT_EQ(tolvex_trace_file(nullptr, 0), 1);
    unlink(made.c_str());
    unlink(kept.c_str());
    rmdir(folder);
}

struct LineCase {
    const char* what;
    unsigned baud;
    speed_t code; // B-constant the driver reports, 0 for other rates
    bool crtscts;
    bool software_flow; // on before the open; always off after it
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.what;
}

class LineSettings : public Link, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSettings, Raw8N1AtTheRateHardwareFlowKeptSoftwareFlowOff) {
    const LineCase& c = GetParam();
    Pty pty;
    // A port left by someone else: cooked, 7E2 at 1200 baud.
    termios before = pty.attrs();
    before.c_cflag &= ~(CSIZE | CRTSCTS | CLOCAL);
    before.c_cflag |= CS7 | PARENB | PARODD | CSTOPB;
    before.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    before.c_oflag |= OPOST;
    before.c_iflag |= ICRNL | INLCR | ISTRIP;
    before.c_iflag &= ~(IXON | IXOFF);
    if (c.crtscts)
        before.c_cflag |= CRTSCTS;
    if (c.software_flow)
        before.c_iflag |= IXON | IXOFF | IXANY;
    cfsetspeed(&before, B1200);
    pty.set_attrs(before);

    ASSERT_EQ(MSR_InitComm(pty.path.c_str(), c.baud), 1);
    const termios t = pty.attrs();
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | ISTRIP), 0u);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.crtscts);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), 0u)
        << "XON and XOFF are data bytes of raw tracks";
    const LineSpeed speed = line_speed(pty.slave);
    EXPECT_EQ(speed.out, c.baud);
    EXPECT_EQ(speed.in, c.baud);
    if (c.code != 0) {
        EXPECT_EQ(cfgetospeed(&t), c.code);
        EXPECT_EQ(cfgetispeed(&t), c.code);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSettings,
    ::testing::Values(LineCase{"9600, no flow control", 9600, B9600, false, false},
                      LineCase{"9600, hardware flow control", 9600, B9600, true, false},
                      LineCase{"115200, software flow control", 115200, B115200, false, true},
                      LineCase{"300, both", 300, B300, true, true},
                      LineCase{"250000, a rate with no B-constant", 250000, 0, true, false},
                      LineCase{"31250", 31250, 0, false, true},
                      LineCase{"921600", 921600, 0, false, false}));

TEST_F(Link, SecondOpenKeepsTheFirstPortAndItsSettings) {
    Pty first, second;
    Device device(first.master);
    const termios second_before = second.attrs();
    ASSERT_EQ(MSR_InitComm(first.path.c_str(), 9600), 1);
    const termios first_before = first.attrs();
    const int with_port = open_descriptors();
    EXPECT_EQ(MSR_InitComm(second.path.c_str(), 19200), 1);
    EXPECT_EQ(MSR_InitComm(second.under_dev().c_str(), 0), 1);
    EXPECT_EQ(open_descriptors(), with_port);
    EXPECT_EQ(descriptor_on(second.path, second.slave), -1);
    EXPECT_EQ(line_speed(first.slave).out, 9600u);
    const termios first_after = first.attrs();
    EXPECT_EQ(std::memcmp(&first_before, &first_after, sizeof first_after), 0);
    const termios second_after = second.attrs();
    EXPECT_EQ(std::memcmp(&second_before, &second_after, sizeof second_after), 0);
    EXPECT_EQ(MSR_Reset(), MSR_OK);
    EXPECT_TRUE(device.wait_received(2)) << "commands still reach the first port";
}

TEST_F(Link, ExitCommTwice) {
    Pty pty;
    ASSERT_EQ(MSR_InitComm(pty.path.c_str(), 9600), 1);
    MSR_ExitComm();
    EXPECT_EQ(open_descriptors(), baseline + 2) << "only the test's own pty remains";
    EXPECT_EQ(MSR_Reset(), MSR_ERR_SEND);
    MSR_ExitComm();
    EXPECT_EQ(open_descriptors(), baseline + 2);
    EXPECT_EQ(MSR_InitComm(pty.path.c_str(), 9600), 1);
}

TEST_F(Link, HidNamesSelectHidAndCloseTheSerialPort) {
    const char* hid_names[] = {"HID", "HIDx", "HID\\\\?\\anything"};
    for (const char* name : hid_names) {
        SCOPED_TRACE(name);
        Pty pty;
        Device device(pty.master);
        ASSERT_EQ(MSR_InitComm(pty.path.c_str(), 9600), 1);
        EXPECT_EQ(MSR_InitComm(name, 9600), 0) << "no reader on USB here";
        EXPECT_EQ(descriptor_on(pty.path, pty.slave), -1) << "the serial port was closed";
        EXPECT_EQ(MSR_Reset(), MSR_ERR_SEND);
        MSR_ExitComm();
        MSR_ExitComm();
        EXPECT_EQ(MSR_Reset(), MSR_ERR_SEND);
        std::this_thread::sleep_for(Ms(20));
        EXPECT_TRUE(device.received().empty());
    }
}

TEST_F(Link, OtherNamesAreSerial) {
    // "hid", "Hid", "HI", "H", "" and "xHID" are serial names: with a serial
    // port open they are further serial opens, which keep that port.
    const char* serial_names[] = {"hid", "Hid", "HId", "HI", "H", "", "xHID"};
    Pty pty;
    Device device(pty.master);
    ASSERT_EQ(MSR_InitComm(pty.path.c_str(), 9600), 1);
    for (const char* name : serial_names) {
        SCOPED_TRACE(name);
        device.clear();
        EXPECT_EQ(MSR_InitComm(name, 9600), 1);
        EXPECT_EQ(MSR_Reset(), MSR_OK);
        EXPECT_TRUE(device.wait_received(2));
    }
    // With no port open they fail, as no such port exists.
    MSR_ExitComm();
    const int before = open_descriptors();
    for (const char* name : serial_names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(MSR_InitComm(name, 9600), 0);
        EXPECT_EQ(open_descriptors(), before);
    }
}

TEST_F(Link, NoCommandWorksWithoutALink) {
    int a = 5, b = 6;
    uint8_t buf[9] = {};
    const std::function<int()> calls[] = {
        [] { return MSR_Reset(); },
        [] { return MSR_Erase(7); },
        [] { return MSR_CommTest(); },
        [&] { return MSR_Check_Leading_Zero(&a, &b); },
        [&] { return MSR_Get_Firmware_Version(buf); },
    };
    for (const auto& call : calls)
        EXPECT_EQ(call(), MSR_ERR_SEND);
    EXPECT_EQ(a, 5);
    EXPECT_EQ(b, 6);
}

// ---------------------------------------------------------- exclusive open

struct ExclusiveCase {
    const char* what;
    Opener opener;
    bool held;  // the port is open in this process
    int result; // the other process's exit code: 0 opened, 1 refused
};

void PrintTo(const ExclusiveCase& c, std::ostream* os) {
    *os << c.what;
}

class Exclusive : public Link, public ::testing::WithParamInterface<ExclusiveCase> {};

TEST_P(Exclusive, OtherProcessCannotOpenAPortInUse) {
    const ExclusiveCase& c = GetParam();
    if (c.opener != Opener::host && geteuid() != 0)
        GTEST_SKIP() << "dropping privileges needs root";
    Pty pty;
    // Open to everyone, so that only the exclusive open can keep another
    // user out.
    ASSERT_EQ(chmod(pty.path.c_str(), 0666), 0);
    if (c.held) {
        ASSERT_EQ(MSR_InitComm(pty.path.c_str(), 9600), 1);
    } else {
        // Held once and given back: nothing of it may linger.
        ASSERT_EQ(MSR_InitComm(pty.path.c_str(), 9600), 1);
        MSR_ExitComm();
    }
    EXPECT_EQ(open_in_other_process(pty.path, c.opener), c.result);
}

// A host of this library is kept out by the lock, root included; any other
// unprivileged program by the terminal's exclusive mode.
INSTANTIATE_TEST_SUITE_P(
    Cases, Exclusive,
    ::testing::Values(
        ExclusiveCase{"host, held", Opener::host, true, 1},
        ExclusiveCase{"host, released", Opener::host, false, 0},
        ExclusiveCase{"host as other user, held", Opener::host_other_user, true, 1},
        ExclusiveCase{"host as other user, released", Opener::host_other_user, false, 0},
        ExclusiveCase{"plain open as other user, held", Opener::plain_other_user, true, 1},
        ExclusiveCase{"plain open as other user, released", Opener::plain_other_user, false, 0}));

TEST_F(Link, PortHeldExclusivelyByAnotherProgramIsRefused) {
    Pty pty;
    ASSERT_EQ(ioctl(pty.slave, TIOCEXCL), 0);
    EXPECT_EQ(MSR_InitComm(pty.path.c_str(), 9600), 0);
    EXPECT_EQ(descriptor_on(pty.path, pty.slave), -1);
    ASSERT_EQ(ioctl(pty.slave, TIOCNXCL), 0);
    EXPECT_EQ(MSR_InitComm(pty.path.c_str(), 9600), 1);
}

// ------------------------------------------------------- frames and replies

struct FrameCase {
    const char* what;
    std::function<int()> call;
    Bytes frame;
    Bytes reply; // empty: a send-only command
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.what;
}

class Frames : public Command, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(Frames, GoOutByteExact) {
    const FrameCase& c = GetParam();
    if (!c.reply.empty())
        device.answer(c.frame.size(), c.reply);
    EXPECT_EQ(c.call(), MSR_OK);
    ASSERT_TRUE(device.wait_received(c.frame.size()));
    std::this_thread::sleep_for(Ms(20)); // anything more would show now
    EXPECT_EQ(device.received(), c.frame);
}

uint8_t scratch[16];
int lz_a, lz_b;

INSTANTIATE_TEST_SUITE_P(
    Commands, Frames,
    ::testing::Values(
        FrameCase{"Reset", [] { return MSR_Reset(); }, {0x1B, 0x61}, {}},
        FrameCase{"Read", [] { return MSR_Read(); }, {0x1B, 0x72}, {}},
        FrameCase{"Raw_Read", [] { return MSR_Raw_Read(); }, {0x1B, 0x6D}, {}},
        FrameCase{"Erase low byte", [] { return MSR_Erase(0x1FF); }, {0x1B, 0x63, 0xFF}, {}},
        FrameCase{"Erase 0", [] { return MSR_Erase(0); }, {0x1B, 0x63, 0x00}, {}},
        FrameCase{"All_LED_Off", [] { return MSR_All_LED_Off(); }, {0x1B, 0x81}, {}},
        FrameCase{"All_LED_On", [] { return MSR_All_LED_On(); }, {0x1B, 0x82}, {}},
        FrameCase{"Green_LED_On", [] { return MSR_Green_LED_On(); }, {0x1B, 0x83}, {}},
        FrameCase{"Yellow_LED_On", [] { return MSR_Yellow_LED_On(); }, {0x1B, 0x84}, {}},
        FrameCase{"Red_LED_On", [] { return MSR_Red_LED_On(); }, {0x1B, 0x85}, {}},
        FrameCase{"Sensor_Test", [] { return MSR_Sensor_Test(); }, {0x1B, 0x86}, {}},
        FrameCase{"CommTest", [] { return MSR_CommTest(); }, {0x1B, 0x65}, {0x1B, 0x79}},
        FrameCase{"Ram_Test", [] { return MSR_Ram_Test(); }, {0x1B, 0x87}, {0x1B, 0x30}},
        FrameCase{"Set_Leading_Zero",
                  [] { return MSR_Set_Leading_Zero(61, 22); },
                  {0x1B, 0x7A, 0x3D, 0x16},
                  {0x1B, 0x30}},
        FrameCase{"Set_Leading_Zero low bytes",
                  [] { return MSR_Set_Leading_Zero(-1, 256); },
                  {0x1B, 0x7A, 0xFF, 0x00},
                  {0x1B, 0x30}},
        FrameCase{"Check_Leading_Zero",
                  [] { return MSR_Check_Leading_Zero(&lz_a, &lz_b); },
                  {0x1B, 0x6C},
                  {0x1B, 0x3D, 0x16}},
        FrameCase{
            "Select_BPI", [] { return MSR_Select_BPI(0x1D2); }, {0x1B, 0x62, 0xD2}, {0x1B, 0x30}},
        FrameCase{"Set_BPC low bytes",
                  [] { return MSR_Set_BPC(256, -1, 7); },
                  {0x1B, 0x6F, 0x00, 0xFF, 0x07},
                  {0x1B, 0x30, 0x00, 0xFF, 0x07}},
        FrameCase{"Set_HiCo", [] { return MSR_Set_HiCo(); }, {0x1B, 0x78}, {0x1B, 0x30}},
        FrameCase{"Set_LoCo", [] { return MSR_Set_LoCo(); }, {0x1B, 0x79}, {0x1B, 0x30}},
        FrameCase{
            "Get_CoStatus", [] { return MSR_Get_CoStatus(scratch); }, {0x1B, 0x64}, {0x1B, 'H'}},
        FrameCase{"Get_Device_Model",
                  [] { return MSR_Get_Device_Model(scratch); },
                  {0x1B, 0x74},
                  {0x1B, '3', 'S'}},
        FrameCase{"Get_Firmware_Version",
                  [] { return MSR_Get_Firmware_Version(scratch); },
                  {0x1B, 0x76},
                  {0x1B, 'R', 'E', 'V', '1', '.', '2', '3', '4'}}));

struct ReplyCase {
    const char* what;
    int (*call)(uint8_t* out);
    size_t frame; // bytes the command sends
    Bytes reply;
    int result;
    Bytes written; // what the command put at the start of `out`
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.what;
}

class Replies : public Command, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, GiveTheirResultAndWriteOutputsOnlyOnSuccess) {
    const ReplyCase& c = GetParam();
    device.answer(c.frame, c.reply);
    alignas(int) uint8_t out[16];
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(c.call(out), c.result);
    Bytes expected(sizeof out, 0xAA);
    std::copy(c.written.begin(), c.written.end(), expected.begin());
    EXPECT_EQ(Bytes(out, out + sizeof out), expected);
}

int comm_test(uint8_t*) {
    return MSR_CommTest();
}
int ram_test(uint8_t*) {
    return MSR_Ram_Test();
}
int hico(uint8_t*) {
    return MSR_Set_HiCo();
}
int loco(uint8_t*) {
    return MSR_Set_LoCo();
}
int set_bpc(uint8_t*) {
    return MSR_Set_BPC(1, 2, 3);
}
int leading_zero(uint8_t* out) {
    int* v = reinterpret_cast<int*>(out);
    return MSR_Check_Leading_Zero(v, v + 1);
}
int co_status(uint8_t* out) {
    return MSR_Get_CoStatus(out);
}
int model(uint8_t* out) {
    return MSR_Get_Device_Model(out);
}
int firmware(uint8_t* out) {
    return MSR_Get_Firmware_Version(out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Replies,
    ::testing::Values(
        ReplyCase{"CommTest ESC y", comm_test, 2, {0x1B, 'y'}, MSR_OK, {}},
        ReplyCase{"CommTest ESC other", comm_test, 2, {0x1B, 'x'}, MSR_ERR_REPLY, {}},
        ReplyCase{"CommTest no ESC", comm_test, 2, {'A', 'y'}, MSR_ERR_NO_ESC, {}},
        ReplyCase{"CommTest no ESC, ESC second", comm_test, 2, {0x00, 0x1B}, MSR_ERR_NO_ESC, {}},
        ReplyCase{"CommTest one byte then silence", comm_test, 2, {0x1B}, MSR_ERR_RECEIVE, {}},
        ReplyCase{"Ram_Test ESC any", ram_test, 2, {0x1B, 0xFF}, MSR_OK, {}},
        ReplyCase{"Set_HiCo ESC any", hico, 2, {0x1B, 'A'}, MSR_OK, {}},
        ReplyCase{"Set_LoCo ESC ESC", loco, 2, {0x1B, 0x1B}, MSR_OK, {}},
        ReplyCase{"Set_BPC 4 of 5", set_bpc, 5, {0x1B, 1, 2, 3}, MSR_ERR_RECEIVE, {}},
        ReplyCase{"Set_BPC any bytes", set_bpc, 5, {0x1B, 0, 0, 0, 0}, MSR_OK, {}},
        ReplyCase{"Check_Leading_Zero", leading_zero, 2, {0x1B, 0xFF, 0x00}, MSR_OK, ints(255, 0)},
        ReplyCase{"Check_Leading_Zero no ESC", leading_zero, 2, {'X', 1, 2}, MSR_ERR_NO_ESC, {}},
        ReplyCase{"Check_Leading_Zero short", leading_zero, 2, {0x1B, 1}, MSR_ERR_RECEIVE, {}},
        ReplyCase{"Get_CoStatus", co_status, 2, {0x1B, 'H'}, MSR_OK, {'H'}},
        ReplyCase{"Get_CoStatus no ESC", co_status, 2, {'H', 'H'}, MSR_ERR_NO_ESC, {}},
        ReplyCase{"Get_Device_Model", model, 2, {0x1B, '3', 'S'}, MSR_OK, {'3'}},
        ReplyCase{"Get_Device_Model short", model, 2, {0x1B, '3'}, MSR_ERR_RECEIVE, {}},
        ReplyCase{"Get_Firmware_Version with NULs",
                  firmware,
                  2,
                  {0x1B, 'V', 0, '1', '.', 0, '2', 0, 0},
                  MSR_OK,
                  {'V', 0, '1', '.', 0, '2', 0, 0, 0}},
        ReplyCase{"Get_Firmware_Version no ESC",
                  firmware,
                  2,
                  {'V', 'E', 'R', '1', '.', '2', '3', '4', '5'},
                  MSR_ERR_NO_ESC,
                  {}},
        ReplyCase{"Get_Firmware_Version 8 of 9",
                  firmware,
                  2,
                  {0x1B, 'V', 'E', 'R', '1', '.', '2', '3'},
                  MSR_ERR_RECEIVE,
                  {}}));

// -------------------------------------------------------------- time limits

struct SilenceCase {
    const char* what;
    unsigned baud;
    int (*call)(uint8_t* out);
    long long limit_ms; // 100 + t * n
};

void PrintTo(const SilenceCase& c, std::ostream* os) {
    *os << c.what;
}

class Silence : public Link, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(Silence, SilentDeviceGivesReceiveFailureAfterItsLimit) {
    const SilenceCase& c = GetParam();
    Pty pty;
    Device device(pty.master);
    ASSERT_EQ(MSR_InitComm(pty.path.c_str(), c.baud), 1);
    alignas(int) uint8_t out[16] = {};
    const auto start = Clock::now();
    EXPECT_EQ(c.call(out), MSR_ERR_RECEIVE);
    const long long took = ms_since(start);
    EXPECT_GE(took, c.limit_ms * 85 / 100);
    EXPECT_LE(took, c.limit_ms + 1000);
}

INSTANTIATE_TEST_SUITE_P(Cases, Silence,
                         ::testing::Values(SilenceCase{"9600, 2 bytes", 9600, comm_test, 104},
                                           SilenceCase{"1200, 3 bytes", 1200, leading_zero, 139},
                                           SilenceCase{"300, 9 bytes", 300, firmware, 541},
                                           SilenceCase{"115200, 9 bytes", 115200, firmware, 109}));

TEST_F(Link, ReplyBytesMayComeApartUpToTheInterval) {
    // 300 baud: t = 49, so bytes may be up to 69 ms apart and the 9-byte
    // reply has 541 ms in all.
    Pty pty;
    Device device(pty.master);
    ASSERT_EQ(MSR_InitComm(pty.path.c_str(), 300), 1);
    uint8_t out[9];
    device.answer(2, {0x1B, 'V', 'E', 'R', ' ', '1', '.', '0', '0'}, Ms(0), Ms(25));
    EXPECT_EQ(MSR_Get_Firmware_Version(out), MSR_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(out), "VER 1.00");

    // One byte, then nothing: given up once the interval has passed, long
    // before the total limit.
    device.answer(2, {0x1B});
    const auto start = Clock::now();
    EXPECT_EQ(MSR_Get_Firmware_Version(out), MSR_ERR_RECEIVE);
    const long long took = ms_since(start);
    EXPECT_GE(took, 50);
    EXPECT_LE(took, 400);
}

// ------------------------------------------------------------- stale bytes

TEST_F(Command, StaleBytesAreGoneAfterTheNextSend) {
    device.send({'s', 't', 'a', 'l', 'e'});
    const auto start = Clock::now();
    while (pty.queued_for_port() < 5 && ms_since(start) < 2000)
        std::this_thread::sleep_for(Ms(1));
    ASSERT_EQ(pty.queued_for_port(), 5);
    device.answer(2, {0x1B, 'y'});
    EXPECT_EQ(MSR_CommTest(), MSR_OK) << "the reply is read from its first byte";

    device.send({0x1B, '0'});
    while (pty.queued_for_port() < 2 && ms_since(start) < 2000)
        std::this_thread::sleep_for(Ms(1));
    ASSERT_EQ(pty.queued_for_port(), 2);
    EXPECT_EQ(MSR_Erase(7), MSR_OK);
    EXPECT_EQ(MSR_Get_Write_Erase_Status(), MSR_NO_REPLY_YET)
        << "only what came after the send counts";
}

TEST_F(Command, RestOfAFailedReplyIsDroppedByTheNextCommand) {
    // A reply that comes too slowly: its tail arrives after the receive
    // gave up, and must not be taken for the next command's reply.
    device.answer(2, {0x1B, 0x1B, 0x1B}, Ms(0), Ms(60));
    EXPECT_EQ(MSR_CommTest(), MSR_ERR_RECEIVE);
    ASSERT_TRUE(device.wait_answered());
    std::this_thread::sleep_for(Ms(20));
    ASSERT_GT(pty.queued_for_port(), 0) << "the tail is waiting";
    device.answer(2, {0x1B, 'y'});
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
}

} // namespace
