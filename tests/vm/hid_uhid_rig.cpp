// The kernel rig, for a test program that runs inside the test VM: the
// emulated reader served through /dev/uhid, so that the library's real
// hidraw backend finds it in sysfs and talks to /dev/hidrawN. Also the
// checks of what the kernel makes of the served device.
#include <gtest/gtest.h>

#include <chrono>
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
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "emu/hid_framing.h"
#include "emu/uhid_linux.h"
#include "tests/vm/hid_rig.h"
#include "tolvex.h"

namespace tolvex::hid_e2e {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sysfs name ("hidraw0") of the served reader, or "" when none is there.
std::string reader_node() {
    DIR* dir = opendir("/sys/class/hidraw");
    if (dir == nullptr)
        return "";
    std::string found;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind("hidraw", 0) != 0)
            continue;
        const std::string uevent = read_text("/sys/class/hidraw/" + name + "/device/uevent");
        if (uevent.find("HID_ID=0003:00000801:00000003") != std::string::npos) {
            found = name;
            break;
        }
    }
    closedir(dir);
    return found;
}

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

    // The library's descriptor of the node, also of one already removed
    // ("/dev/hidraw0 (deleted)"), shows among this process's open files.
    bool host_holds_device() override {
        DIR* dir = opendir("/proc/self/fd");
        if (dir == nullptr)
            return false;
        bool holds = false;
        while (dirent* e = readdir(dir)) {
            char target[256];
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0) {
                target[n] = 0;
                if (std::strncmp(target, "/dev/hidraw", 11) == 0)
                    holds = true;
            }
        }
        closedir(dir);
        return holds;
    }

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
    EXPECT_EQ(static_cast<unsigned short>(info.vendor), emu::kHidVendorId);
    EXPECT_EQ(static_cast<unsigned short>(info.product), emu::kHidProductId);
    close(fd);
}

// The server answers every report request at once, so no host call waits
// for the kernel's own time-out (about 5 s).
TEST_F(UhidKernel, ReportRequestsTheDeviceDoesNotTakeFailPromptly) {
    const int fd = open(("/dev/" + node_).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const auto start = std::chrono::steady_clock::now();

    std::uint8_t report[emu::kHidFeatureReportLength] = {0};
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

} // namespace

HidRig& rig() {
    return uhid_rig();
}

} // namespace tolvex::hid_e2e
