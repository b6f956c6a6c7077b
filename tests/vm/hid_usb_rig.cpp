// The USB rig, for a test program inside the test VM on the full kernel:
// the emulated reader made a USB device (a configfs HID gadget on
// dummy_udc.0, emu/usb_gadget_linux.h), which the same kernel enumerates
// through usbhid and hidraw, so that the library's hidraw backend meets the
// reader as a user's machine does. Also the checks of what the USB path
// gives the host: ids, strings, the udev rule's match, the listing.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "emu/hid_framing.h"
#include "emu/usb_gadget_linux.h"
#include "tests/support/hid_rig.h"
#include "tests/vm/hidraw_sysfs.h"
#include "tolvex.h"

namespace tolvex::test {
namespace {

// Looks every 10 ms: the VM's one processor also runs the enumeration.
template <class F> bool wait_until(F f, int limit_ms) {
    for (int waited = 0; !f(); waited += 10) {
        if (waited >= limit_ms)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// hidraw appears once usbhid has enumerated the device and the node is
// there to open.
bool reader_present() {
    const std::string n = reader_node();
    return !n.empty() && access(("/dev/" + n).c_str(), R_OK | W_OK) == 0;
}

class UsbRig final : public HidRig {
  public:
    UsbRig() : framing_(device_), server_(framing_) {
        started_ = server_.start("dummy_udc.0") && wait_until(reader_present, 5000);
        if (!started_)
            std::fprintf(stderr, "usb rig: %s\n", server_.error().c_str());
    }

    // The link goes first: the gadget's removal must not reach a reader
    // thread of a library that is being torn down with the program.
    ~UsbRig() override { MSR_ExitComm(); }

    void with_device(const std::function<void(emu::Device&)>& f) override {
        server_.with_device(f);
    }

    bool unplug() override {
        return server_.unplug() && wait_until([] { return reader_node().empty(); }, 3000);
    }

    bool replug() override { return server_.replug() && wait_until(reader_present, 5000); }

    bool host_holds_device() override { return holds_hidraw(); }

    bool unplug_after_first_report() override {
        server_.unplug_after_first_transfer();
        return true;
    }

    bool wait_unplugged(int limit_ms) override {
        return wait_until([this] { return !server_.plugged() && reader_node().empty(); }, limit_ms);
    }

    bool started() const { return started_; }
    emu::UsbHidServer& server() { return server_; }

  private:
    emu::Device device_;
    emu::HidFraming framing_;
    emu::UsbHidServer server_;
    bool started_ = false;
};

UsbRig& usb_rig() {
    static UsbRig the_rig;
    return the_rig;
}

// ------------------------------------------ what the kernel made of it ---

class UsbHidKernel : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(usb_rig().started()) << "the USB reader did not appear";
        node_ = reader_node();
        ASSERT_FALSE(node_.empty());
    }
    std::string node_;
};

// usbhid made the node: a USB parent with the reader's ids and strings,
// the descriptor byte for byte, bus USB.
TEST_F(UsbHidKernel, TheUsbReaderShowsItsIdsStringsAndDescriptor) {
    const std::string base = "/sys/class/hidraw/" + node_ + "/device/";
    const std::string rd = read_text(base + "report_descriptor");
    const emu::ReportDescriptor ours = emu::hid_report_descriptor();
    EXPECT_EQ(rd, std::string(reinterpret_cast<const char*>(ours.bytes), ours.size));
    const emu::UsbIdentity id = emu::usb_hid_identity();
    // The USB device is the HID device's grandparent (device, interface).
    EXPECT_EQ(read_text(base + "../../idVendor"), "0801\n");
    EXPECT_EQ(read_text(base + "../../idProduct"), "0003\n");
    EXPECT_EQ(read_text(base + "../../serial"), id.serial_number + "\n");

    const int fd = open(("/dev/" + node_).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    hidraw_devinfo info{};
    ASSERT_EQ(ioctl(fd, HIDIOCGRAWINFO, &info), 0);
    EXPECT_EQ(info.bustype, 3);
    close(fd);
}

TEST_F(UsbHidKernel, TheUdevRuleMatchesTheUsbReadersDeviceName) {
    char target[PATH_MAX] = {};
    const std::string link = "/sys/class/hidraw/" + node_ + "/device";
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0) << std::strerror(errno);
    const std::string name = std::strrchr(target, '/') ? std::strrchr(target, '/') + 1 : target;
    EXPECT_EQ(fnmatch(TOLVEX_TEST_UDEV_KERNELS, name.c_str(), 0), 0)
        << name << " against " << TOLVEX_TEST_UDEV_KERNELS;
}

// What `tolvex list` prints comes from tolvex_list_devices: the reader with
// its USB ids, product and serial number; `--probe` opens it and runs the
// communication test, which it answers.
TEST_F(UsbHidKernel, TheListingShowsTheUsbReaderAndAProbeFindsIt) {
    std::vector<tolvex_device_info> all(64);
    const int n = tolvex_list_devices(all.data(), static_cast<int>(all.size()));
    const tolvex_device_info* reader = nullptr;
    for (int i = 0; i < n && i < 64; ++i)
        if (all[static_cast<size_t>(i)].kind == TOLVEX_DEVICE_HID)
            reader = &all[static_cast<size_t>(i)];
    ASSERT_NE(reader, nullptr);
    const emu::UsbIdentity id = emu::usb_hid_identity();
    EXPECT_EQ(reader->vendor_id, 0x0801);
    EXPECT_EQ(reader->product_id, 0x0003);
    EXPECT_EQ(std::string(reader->path), "/dev/" + node_);
    EXPECT_EQ(std::string(reader->serial_number), id.serial_number);
    EXPECT_NE(std::string(reader->description).find(id.product), std::string::npos)
        << reader->description;
    std::printf("[ listed   ] %s  %s  [%04x:%04x]  serial %s\n", reader->name, reader->description,
                reader->vendor_id, reader->product_id, reader->serial_number);
    ASSERT_EQ(tolvex_open_hid(reader->name), 1);
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
    MSR_ExitComm();
}

// Runs `program` with `args`; its standard output and error, and its exit
// status in *status.
std::string run_program(const std::vector<std::string>& argv, int* status) {
    int out[2];
    if (pipe(out) != 0)
        return "";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        std::vector<char*> a;
        for (const std::string& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    waitpid(pid, status, 0);
    return text;
}

// The line of `text` that holds `key`, "" when none does.
std::string line_with(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    const size_t start = text.rfind('\n', at);
    const size_t end = text.find('\n', at);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end == std::string::npos
                           ? std::string::npos
                           : end - (start == std::string::npos ? 0 : start + 1));
}

// A stale descriptor of another program keeps the old node's number taken:
// the reader plugged in again comes back as the next hidraw node, which
// MSR_InitComm("HID") finds and opens.
TEST_F(UsbHidKernel, AReplugUnderANewNodeNumberOpensThere) {
    const int stale = open(("/dev/" + node_).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(stale, 0) << std::strerror(errno);
    ASSERT_EQ(MSR_InitComm("HID", 0), 1);
    ASSERT_TRUE(usb_rig().unplug());
    ASSERT_TRUE(usb_rig().replug());
    const std::string again = reader_node();
    EXPECT_NE(again, node_);
    ASSERT_EQ(MSR_InitComm("HID", 0), 1);
    EXPECT_EQ(MSR_CommTest(), MSR_OK);
    std::vector<tolvex_device_info> all(64);
    const int n = tolvex_list_devices(all.data(), 64);
    bool listed = false;
    for (int i = 0; i < n && i < 64; ++i)
        listed = listed || "/dev/" + again == all[static_cast<size_t>(i)].path;
    EXPECT_TRUE(listed) << again;
    MSR_ExitComm();
    close(stale);
}

// One line from `fd`, waiting at most `limit_ms`; "" on time-out or end.
std::string read_line(int fd, int limit_ms) {
    std::string line;
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, limit_ms) <= 0)
            return "";
        char c;
        if (read(fd, &c, 1) != 1)
            return "";
        if (c == '\n')
            return line;
        line += c;
    }
}

bool acm_present() {
    return access("/dev/ttyACM0", R_OK | W_OK) == 0;
}

// tolvex-emu-usb --serial on the second controller, its standard input and
// output pipes; pid -1 when it cannot be started.
struct EmuUsb {
    pid_t pid = -1;
    int in = -1;  // its standard input
    int out = -1; // its standard output
};
EmuUsb start_serial_emu(const char* program) {
    EmuUsb emu;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return emu;
    emu.pid = fork();
    if (emu.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execl(program, program, "--serial", "--udc", "dummy_udc.1", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    emu.in = in[1];
    emu.out = out[0];
    return emu;
}

// of tolvex-emu-usb --serial, driven through its control lines as a user
// would. `tolvex list` shows each with its USB ids, product and serial
// number, and `--probe` finds that both answer; the program unplugs and
// replugs its reader on request and goes at end of input.
TEST(UsbListing, TolvexListShowsBothUsbReadersAndTheProbeFindsBoth) {
    const char* cli = std::getenv("TOLVEX_CLI");
    const char* emu_usb = std::getenv("TOLVEX_EMU_USB");
    if (cli == nullptr || emu_usb == nullptr)
        GTEST_SKIP() << "TOLVEX_CLI or TOLVEX_EMU_USB names no program";
    ASSERT_TRUE(usb_rig().started());
    const EmuUsb emu = start_serial_emu(emu_usb);
    ASSERT_GE(emu.pid, 0);
    const pid_t pid = emu.pid;
    const std::string serving = read_line(emu.out, 5000);
    EXPECT_EQ(serving.rfind("ok serving /dev/ttyGS", 0), 0u) << serving;
    ASSERT_TRUE(wait_until(acm_present, 5000));

    int status = -1;
    const std::string listed = run_program({cli, "list"}, &status);
    EXPECT_EQ(status, 0) << listed;
    const std::string probed = run_program({cli, "list", "--probe"}, &status);
    EXPECT_EQ(status, 0) << probed;
    std::printf("[ tolvex   ] list --probe:\n%s", probed.c_str());

    const emu::UsbIdentity hid = emu::usb_hid_identity();
    const std::string h = line_with(probed, "HID:/dev/hidraw");
    EXPECT_NE(h.find("[0801:0003]"), std::string::npos) << h;
    EXPECT_NE(h.find(hid.product), std::string::npos) << h;
    EXPECT_NE(h.find("serial " + hid.serial_number), std::string::npos) << h;
    EXPECT_NE(h.find("answers"), std::string::npos) << h;
    EXPECT_EQ(line_with(listed, "HID:/dev/hidraw").find("answers"), std::string::npos);

    const emu::UsbIdentity acm = emu::usb_serial_identity();
    const std::string a = line_with(probed, "/dev/ttyACM0");
    char ids[16];
    std::snprintf(ids, sizeof ids, "[%04x:%04x]", acm.vendor_id, acm.product_id);
    EXPECT_NE(a.find(ids), std::string::npos) << a;
    EXPECT_NE(a.find(acm.product), std::string::npos) << a;
    EXPECT_NE(a.find("serial " + acm.serial_number), std::string::npos) << a;
    EXPECT_NE(a.find("answers"), std::string::npos) << a;

    auto request = [&](const char* line) {
        const std::string l = std::string(line) + "\n";
        EXPECT_EQ(write(emu.in, l.data(), l.size()), static_cast<ssize_t>(l.size()));
        return read_line(emu.out, 5000);
    };
    EXPECT_EQ(request("unplug"), "ok");
    EXPECT_TRUE(wait_until([] { return !acm_present(); }, 3000));
    EXPECT_EQ(request("replug"), "ok");
    EXPECT_TRUE(wait_until(acm_present, 5000));
    EXPECT_EQ(request("card-present on"), "ok");
    EXPECT_EQ(request("no such request").rfind("error: ", 0), 0u);
    close(emu.in);
    EXPECT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(emu.out);
    EXPECT_TRUE(wait_until([] { return !acm_present(); }, 3000)) << "the gadget is gone";
}

// A stop signal ends tolvex-emu-usb as the end of its input does: exit 0,
// the gadget removed from configfs, so that the next start can make it
// again (a gadget left behind keeps its name taken and the controller
// bound).
TEST(UsbProgram, AStopSignalRemovesTheGadgetAndTheNextStartServesAgain) {
    const char* emu_usb = std::getenv("TOLVEX_EMU_USB");
    if (emu_usb == nullptr)
        GTEST_SKIP() << "TOLVEX_EMU_USB names no program";
    ASSERT_TRUE(usb_rig().started());
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const EmuUsb emu = start_serial_emu(emu_usb);
        ASSERT_GE(emu.pid, 0);
        const std::string serving = read_line(emu.out, 5000);
        EXPECT_EQ(serving.rfind("ok serving /dev/ttyGS", 0), 0u) << serving;
        EXPECT_TRUE(wait_until(acm_present, 5000));
        kill(emu.pid, sig);
        int status = -1;
        EXPECT_TRUE(
            wait_until([&] { return waitpid(emu.pid, &status, WNOHANG) == emu.pid; }, 5000));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(wait_until([] { return !acm_present(); }, 3000)) << "the serial reader is gone";
        EXPECT_NE(access("/sys/kernel/config/usb_gadget/tolvex-acm", F_OK), 0)
            << "the gadget is gone";
        close(emu.in);
        close(emu.out);
        if (!WIFEXITED(status))
            break; // the gadget stays: the next start would only fail the same way
    }
}

} // namespace

HidRig& rig() {
    return usb_rig();
}

bool in_device() {
    return false;
}

} // namespace tolvex::test
