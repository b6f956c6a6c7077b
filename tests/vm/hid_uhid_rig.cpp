// The kernel rig, for a test program that runs inside the test VM: the
// emulated reader served through /dev/uhid, so that the library's real
// hidraw backend finds it in sysfs and talks to /dev/hidrawN. Also the
// checks of what the kernel makes of the served device.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/reader_ids.h"
#include "emu/hid_framing.h"
#include "emu/uhid_linux.h"
#include "tests/support/hid_rig.h"
#include "tests/vm/hidraw_sysfs.h"
#include "tolvex.h"

namespace tolvex::test {
namespace {

template <class F> bool wait_until(F f, int limit_ms) {
    for (int waited = 0; !f(); waited += 2) {
        if (waited >= limit_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class UhidRig final : public HidRig {
  public:
    UhidRig() : framing_(device_), server_(framing_) {
        started_ = server_.start() && wait_until([] { return !reader_node().empty(); }, 2000);
        if (!started_)
            std::fprintf(stderr, "uhid rig: %s\n", server_.error().c_str());
    }

    void with_device(const std::function<void(emu::Device&)>& f) override {
        server_.with_device(f);
    }

    bool unplug() override {
        return server_.unplug() && wait_until([] { return reader_node().empty(); }, 2000);
    }

    bool replug() override {
        return server_.replug() && wait_until([] { return !reader_node().empty(); }, 2000);
    }

    bool host_holds_device() override { return holds_hidraw(); }

    bool started() const { return started_; }
    emu::UhidServer& server() { return server_; }

  private:
    emu::Device device_;
    emu::HidFraming framing_;
    emu::UhidServer server_;
    bool started_ = false;
};

UhidRig& uhid_rig() {
    static UhidRig the_rig;
    return the_rig;
}

// ------------------------------------------ what the kernel made of it ---

class UhidKernel : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(uhid_rig().started()) << "the served reader did not appear";
        node_ = reader_node();
        ASSERT_FALSE(node_.empty());
    }
    std::string node_;
};

TEST_F(UhidKernel, SysfsShowsTheReaderIdsAndItsDescriptor) {
    const std::string base = "/sys/class/hidraw/" + node_ + "/device/";
    const std::string uevent = read_text(base + "uevent");
    EXPECT_NE(uevent.find("HID_ID=0003:00000801:00000003"), std::string::npos) << uevent;
    const std::string rd = read_text(base + "report_descriptor");
    const emu::ReportDescriptor ours = emu::hid_report_descriptor();
    EXPECT_EQ(rd, std::string(reinterpret_cast<const char*>(ours.bytes), ours.size));

    const int fd = open(("/dev/" + node_).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    hidraw_devinfo info{};
    ASSERT_EQ(ioctl(fd, HIDIOCGRAWINFO, &info), 0);
    EXPECT_EQ(info.bustype, 3); // USB
    EXPECT_EQ(static_cast<unsigned short>(info.vendor), reader_vendor_id);
    EXPECT_EQ(static_cast<unsigned short>(info.product), reader_product_id);
    close(fd);
}

// The udev rule (packaging/70-tolvex.rules) picks the reader by its HID
// device's name, BUS:VENDOR:PRODUCT.INSTANCE: the kernel's name for the
// served reader matches, the names of other products do not.
TEST_F(UhidKernel, TheUdevRuleMatchesTheReadersDeviceNameOnly) {
    char target[PATH_MAX] = {};
    const std::string link = "/sys/class/hidraw/" + node_ + "/device";
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << std::strerror(errno);
    const std::string name = std::strrchr(target, '/') ? std::strrchr(target, '/') + 1 : target;
    EXPECT_EQ(fnmatch(TOLVEX_TEST_UDEV_KERNELS, name.c_str(), 0), 0)
        << name << " against " << TOLVEX_TEST_UDEV_KERNELS;
    for (const char* other : {"0003:0801:0004.0001", "0003:0802:0003.0001"})
        EXPECT_NE(fnmatch(TOLVEX_TEST_UDEV_KERNELS, other, 0), 0) << other;
}

// The server answers every report request at once, so no host call waits
// for the kernel's own time-out (about 5 s).
TEST_F(UhidKernel, ReportRequestsTheDeviceDoesNotTakeFailPromptly) {
    const int fd = open(("/dev/" + node_).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto start = std::chrono::steady_clock::now();

    std::uint8_t report[hid_packet::report_size] = {0};
    EXPECT_LT(ioctl(fd, HIDIOCGFEATURE(sizeof report), report), 0) << "get feature";
    EXPECT_EQ(errno, EIO);

    const std::uint32_t refused = uhid_rig().server().refused_reports();
    report[0] = 1; // a report ID the device does not have
    report[1] = 0xC2;
    EXPECT_LT(ioctl(fd, HIDIOCSFEATURE(sizeof report), report), 0) << "set feature, ID 1";
    EXPECT_EQ(uhid_rig().server().refused_reports(), refused + 1);

    report[0] = 0; // the right ID but a short report
    EXPECT_LT(ioctl(fd, HIDIOCSFEATURE(10), report), 0) << "set feature, 10 bytes";

    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(2));
    close(fd);
}

TEST_F(UhidKernel, TheLinkHoldsOneOpenerAndReleasesItOnExit) {
    ASSERT_EQ(MSR_InitComm("HID", 0), 1);
    // Counting opens and closes every candidate; the link keeps one.
    EXPECT_TRUE(wait_until([] { return uhid_rig().server().host_openers() == 1; }, 1000));
    const std::uint32_t before = uhid_rig().server().feature_reports();
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
    EXPECT_EQ(uhid_rig().server().feature_reports(), before + 1);
    MSR_ExitComm();
    EXPECT_TRUE(wait_until([] { return uhid_rig().server().host_openers() == 0; }, 1000));
    EXPECT_FALSE(uhid_rig().host_holds_device());
}

// ------------------------------------------------ tolvex-emu-uhid itself ---

// One line from `fd`, waiting at most `limit_ms` in all; "" on time-out or
// end of file.
std::string read_line(int fd, int limit_ms) {
    std::string line;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const auto left = limit_ms - std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            return "";
        char c;
        if (read(fd, &c, 1) != 1)
            return "";
        if (c == '\n')
            return line;
        line += c;
    }
}

std::string request(int to, int from, const std::string& line) {
    const std::string l = line + "\n";
    if (write(to, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
        return "<write failed>";
    return read_line(from, 2000);
}

// The program that serves the emulator through uhid, driven as a user
// would: requests on its input, a host program using the library.
TEST(UhidProgram, ServesTheHostTakesRequestsAndGoesAtEndOfInput) {
    const char* program = std::getenv("TOLVEX_EMU_UHID");
    if (program == nullptr)
        GTEST_SKIP() << "TOLVEX_EMU_UHID names no program";
    ASSERT_TRUE(uhid_rig().unplug()); // the program's device is the only reader

    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(program, program, "--card-present", "--track2", "5555=1",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);

    EXPECT_EQ(read_line(out[0], 3000).rfind("ok serving", 0), 0u);
    EXPECT_TRUE(wait_until([] { return !reader_node().empty(); }, 2000));
    EXPECT_EQ(MSR_InitComm("HID", 0), 1);
    EXPECT_EQ(MSR_Read(), MSR_OK);
    char t[3][MSR_TRACK_TEXT_SIZE];
    int r = MSR_NO_REPLY_YET;
    wait_until([&] { return (r = MSR_Get_Read_Data(t[0], t[1], t[2])) != MSR_NO_REPLY_YET; }, 2000);
    EXPECT_EQ(r, MSR_OK);
    EXPECT_STREQ(t[1], ";5555=1?");

    EXPECT_EQ(request(in[1], out[0], "fault status"), "ok");
    EXPECT_EQ(MSR_CommTest(), MSR_ERR_REPLY);
    EXPECT_EQ(request(in[1], out[0], "no such request").rfind("error: ", 0), 0u);
    EXPECT_EQ(request(in[1], out[0], "unplug"), "ok");
    EXPECT_TRUE(wait_until([] { return !uhid_rig().host_holds_device(); }, 2000));
    MSR_ExitComm();

    close(in[1]);
    int status = -1;
    EXPECT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 3000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(out[0]);
    EXPECT_TRUE(uhid_rig().replug());
}

} // namespace

HidRig& rig() {
    return uhid_rig();
}

bool in_device() {
    return false; // nothing here counts allocations
}

} // namespace tolvex::test
