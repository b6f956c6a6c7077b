// The device listing over a made-up sysfs and /dev tree (the Linux port
// walk pointed at it) and the fake HID access: what each entry holds, the
// order, the ports left out, and the caller's array filled no further than
// its capacity.
#include "api/device_list.h"
#include "link/port_list.h"
#include "tests/support/hid_os_fake.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fake = tolvex::test::hid_fake;

class Tree {
  public:
    Tree() {
        char dir[] = "/tmp/tolvex-list-XXXXXX";
        root_ = ::mkdtemp(dir);
    }
    ~Tree() { std::system(("rm -rf " + root_).c_str()); }
    const std::string& root() const { return root_; }

    void mkdirs(const std::string& path) {
        std::string p = root_;
        size_t at = 0;
        while (at != std::string::npos) {
            at = path.find('/', at + 1);
            p = root_ + path.substr(0, at);
            ::mkdir(p.c_str(), 0755);
        }
    }
    void file(const std::string& path, const std::string& text) {
        mkdirs(path.substr(0, path.rfind('/')));
        std::FILE* f = std::fopen((root_ + path).c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    // A link at `path` to `target`; a target beginning with "/" is in the tree.
    void link(const std::string& path, const std::string& target) {
        mkdirs(path.substr(0, path.rfind('/')));
        const std::string to = target[0] == '/' ? root_ + target : target;
        ASSERT_EQ(::symlink(to.c_str(), (root_ + path).c_str()), 0) << path;
    }

  private:
    std::string root_;
};

// A tty entry whose device is `device`, a folder of the tree.
void tty(Tree& t, const std::string& name, const std::string& device, const char* type) {
    t.mkdirs("/sys" + device);
    t.link("/sys/class/tty/" + name + "/device", "/sys" + device);
    if (type != nullptr)
        t.file("/sys/class/tty/" + name + "/type", std::string(type) + "\n");
}

TEST(DeviceList, PortsAndReaders) {
    Tree t;
    // A USB adapter: ids and strings two levels above the tty's device.
    const std::string usb = "/devices/pci0/usb1/1-1";
    t.file("/sys" + usb + "/idVendor", "0403\n");
    t.file("/sys" + usb + "/idProduct", "6001\n");
    t.file("/sys" + usb + "/serial", "A12345\n");
    t.file("/sys" + usb + "/manufacturer", "FTDI\n");
    t.file("/sys" + usb + "/product", "FT232R USB UART\n");
    tty(t, "ttyUSB0", usb + "/1-1:1.0/ttyUSB0", nullptr);
    t.file("/dev/ttyUSB0", "");
    t.link("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A12345-if00-port0", "../../ttyUSB0");
    // UARTs: one behind the serial core's port device, one without a UART
    // (type 0), and the order of numbers.
    t.mkdirs("/sys/bus/serial-base/drivers/port");
    t.mkdirs("/sys/bus/pnp/drivers/serial");
    tty(t, "ttyS0", "/devices/pnp0/00:01/00:01:0/00:01:0.0", "4");
    t.link("/sys/devices/pnp0/00:01/00:01:0/00:01:0.0/driver", "/sys/bus/serial-base/drivers/port");
    t.link("/sys/devices/pnp0/00:01/driver", "/sys/bus/pnp/drivers/serial");
    tty(t, "ttyS1", "/devices/platform/serial8250/port1", "0");
    tty(t, "ttyS10", "/devices/platform/serial8250/port10", "4");
    tty(t, "ttyS2", "/devices/platform/serial8250/port2", "4");
    // Virtual terminals have no device.
    t.mkdirs("/sys/class/tty/tty0");
    t.mkdirs("/sys/class/tty/ptmx");
    tolvex::port_list::set_roots((t.root() + "/sys").c_str(), (t.root() + "/dev").c_str());

    fake::reset();
    fake::FakeDevice mouse;
    mouse.path = "/dev/hidraw0";
    mouse.vendor_id = 0x845E;
    mouse.product_id = 1;
    fake::add_device(mouse);
    fake::FakeDevice broken;
    broken.path = "/dev/hidraw1";
    broken.attributes_fail = true;
    fake::add_device(broken);
    fake::FakeDevice reader;
    reader.path = "/dev/hidraw3";
    reader.product = "Card Reader";
    reader.serial_number = "R1";
    const fake::DeviceId id = fake::add_device(reader);
    fake::set_held(id, true); // another program has it: listed all the same

    std::vector<tolvex_device_info> d(6);
    std::memset(d.data(), 0x5A, d.size() * sizeof d[0]);
    ASSERT_EQ(tolvex::list_devices(d.data(), 6), 5);
    const std::string dev = t.root() + "/dev/";
    const struct {
        int kind;
        std::string name, path, description, hardware_id, serial;
        int vendor, product;
    } want[] = {
        {TOLVEX_DEVICE_SERIAL, dev + "ttyS0", dev + "ttyS0", "serial", "", "", -1, -1},
        {TOLVEX_DEVICE_SERIAL, dev + "ttyS2", dev + "ttyS2", "", "", "", -1, -1},
        {TOLVEX_DEVICE_SERIAL, dev + "ttyS10", dev + "ttyS10", "", "", "", -1, -1},
        {TOLVEX_DEVICE_SERIAL, dev + "ttyUSB0", dev + "ttyUSB0", "FTDI FT232R USB UART",
         "usb-FTDI_FT232R_USB_UART_A12345-if00-port0", "A12345", 0x0403, 0x6001},
        {TOLVEX_DEVICE_HID, "HID:/dev/hidraw3", "/dev/hidraw3", "Card Reader", "", "R1", 0x0801,
         0x0003},
    };
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(d[i].kind, want[i].kind);
        EXPECT_EQ(d[i].name, want[i].name);
        EXPECT_EQ(d[i].path, want[i].path);
        EXPECT_EQ(d[i].description, want[i].description);
        EXPECT_EQ(d[i].hardware_id, want[i].hardware_id);
        EXPECT_EQ(d[i].serial_number, want[i].serial);
        EXPECT_EQ(d[i].vendor_id, want[i].vendor);
        EXPECT_EQ(d[i].product_id, want[i].product);
    }
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&d[5])[0], 0x5A);
    EXPECT_EQ(fake::open_count(id), 0); // listing opens nothing

    // A short array: what fits, the whole count, nothing beyond.
    std::memset(d.data(), 0x5A, d.size() * sizeof d[0]);
    EXPECT_EQ(tolvex::list_devices(d.data(), 2), 5);
    EXPECT_EQ(std::string(d[1].name), dev + "ttyS2");
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&d[2])[0], 0x5A);
    EXPECT_EQ(tolvex::list_devices(nullptr, 0), 5);
    EXPECT_EQ(tolvex::list_devices(nullptr, 1), MSR_ERR_ARGUMENT);

    // No sysfs at all: the readers still.
    tolvex::port_list::set_roots((t.root() + "/none").c_str(), nullptr);
    EXPECT_EQ(tolvex::list_devices(d.data(), 6), 1);
    EXPECT_EQ(d[0].kind, TOLVEX_DEVICE_HID);
    tolvex::port_list::set_roots(nullptr, nullptr);
    fake::reset();
}

} // namespace
