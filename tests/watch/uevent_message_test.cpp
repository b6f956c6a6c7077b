// Reading the Linux uevent socket's messages (watch_uevent.h), in every
// build: the kernel's and udev's forms, what is kept and what is left out,
// and messages cut short or malformed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/watch_uevent.h"

namespace {

using tolvex::watch_os::Change;
using tolvex::watch_os::Event;
using tolvex::watch_os::parse_uevent;

// "KEY=VALUE" strings, each with its NUL.
std::string props(const std::vector<std::string>& lines) {
    std::string out;
    // Adding '\0' as a char makes it part of the string, so out.size() counts each terminator; a
    // C-string append would drop it.
    for (const std::string& l : lines)
        out += l + '\0';
    return out;
}

// The kernel's form: a first string "action@devpath", then the properties, each string ended by a
// NUL. kernel("add", "/x", "tty") gives "add@/x", "ACTION=add", "DEVPATH=/x", "SUBSYSTEM=tty" and
// "SEQNUM=1234".
std::string kernel(const std::string& action, const std::string& devpath,
                   const std::string& subsystem) {
    return action + "@" + devpath + '\0' +
           props(
               {"ACTION=" + action, "DEVPATH=" + devpath, "SUBSYSTEM=" + subsystem, "SEQNUM=1234"});
}

// udev's form: its header in this machine's byte order, then the
// properties.
std::string udev(const std::string& action, const std::string& devpath,
                 const std::string& subsystem) {
    // DEVNAME differs on purpose from the end of the devpath: the cases below expect
    // "/dev/ttyACM0", so a parser that took the node from DEVNAME would fail them.
    const std::string p = props({"ACTION=" + action, "DEVPATH=" + devpath, "SUBSYSTEM=" + subsystem,
                                 "DEVNAME=/dev/x", "USEC_INITIALIZED=9"});
    // The length 8 is given because construction from the bare literal would stop at the NUL and
    // shift every field behind it by a byte.
    std::string h("libudev\0", 8);
    // Eight fields of 4 bytes behind the 8-byte prefix make 40 bytes, which is where the
    // properties begin; the fourth field is their length and must match p.
    const uint32_t fields[] = {0xcafeedfeu, 40, 40, static_cast<uint32_t>(p.size()), 0, 0, 0, 0};
    h.append(reinterpret_cast<const char*>(fields), sizeof fields);
    return h + p;
}

// The ids stand in the component "0003:0801:0003.0001" as bus, vendor and product: the first 0003
// is the bus, the last one the product that the tests pass as 0x0003.
const std::string hidraw_path =
    "/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0/0003:0801:0003.0001/hidraw/hidraw3";
const std::string uhid_path = "/devices/virtual/misc/uhid/0003:0801:0003.0004/hidraw/hidraw0";
const std::string acm_path = "/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/tty/ttyACM0";
// ttyUSB0 occurs twice here, once as the port's own directory and once below tty/; the node is
// named by the last component.
const std::string ftdi_path =
    "/devices/pci0000:00/0000:00:14.0/usb3/3-1/3-1:1.0/ttyUSB0/tty/ttyUSB0";

TEST(UeventMessage, KeepsTheReadersHidNodesAndUsbSerialPorts) {
    struct Case {
        const char* why;
        std::string message;
        Change change;
        int kind;
        // The expected node, empty where the change is unknown and no single node is to be looked
        // up.
        const char* node;
    };
    const Case cases[] = {
        {"reader on a USB gadget", kernel("add", hidraw_path, "hidraw"), Change::arrived,
         TOLVEX_DEVICE_HID, "/dev/hidraw3"},
        {"reader on uhid, gone", kernel("remove", uhid_path, "hidraw"), Change::left,
         TOLVEX_DEVICE_HID, "/dev/hidraw0"},
        {"cdc-acm port", kernel("add", acm_path, "tty"), Change::arrived, TOLVEX_DEVICE_SERIAL,
         "/dev/ttyACM0"},
        {"USB serial adapter, gone", kernel("remove", ftdi_path, "tty"), Change::left,
         TOLVEX_DEVICE_SERIAL, "/dev/ttyUSB0"},
        {"udev's form", udev("add", acm_path, "tty"), Change::arrived, TOLVEX_DEVICE_SERIAL,
         "/dev/ttyACM0"},
        {"udev's form, hidraw", udev("remove", hidraw_path, "hidraw"), Change::left,
         TOLVEX_DEVICE_HID, "/dev/hidraw3"},
        {"renamed: look at all", kernel("move", acm_path, "tty"), Change::unknown,
         TOLVEX_DEVICE_SERIAL, ""},
        {"ids in upper and lower case digits",
         kernel("add", "/devices/virtual/misc/uhid/0003:0801:0003.00AB/hidraw/hidraw12", "hidraw"),
         Change::arrived, TOLVEX_DEVICE_HID, "/dev/hidraw12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Event e;
        // The fill keeps stale zeros from passing for results: the node's end must be written by
        // the parser, even for the empty node of a "move".
        std::memset(&e, 0x5a, sizeof e);
        ASSERT_TRUE(parse_uevent(c.message.data(), c.message.size(), 0x0801, 0x0003, &e));
        EXPECT_EQ(e.change, c.change);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_STREQ(e.node, c.node);
    }
}

TEST(UeventMessage, LeavesOutWhatIsNotTheWatchsBusiness) {
    const std::string mouse =
        "/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/0003:046D:C077.0002/hidraw/hidraw1";
    struct Case {
        const char* why;
        std::string message;
    };
    // Most cases differ from an accepted message in one respect. In "no DEVPATH" the path stands
    // in the first string alone, which is not enough. std::string(1, '\0') is needed there since a
    // literal plus '\0' is pointer arithmetic and adds nothing. Of udev's form, 20 bytes end
    // inside the 40-byte header, while 80 bytes leave 40 of properties where the length field
    // announces more.
    const Case cases[] = {
        {"another HID device", kernel("add", mouse, "hidraw")},
        {"reader's vendor, other product",
         kernel("add", "/devices/virtual/misc/uhid/0003:0801:0004.0001/hidraw/hidraw0", "hidraw")},
        {"a built-in UART", kernel("add", "/devices/platform/serial8250/tty/ttyS4", "tty")},
        {"a virtual terminal", kernel("add", "/devices/virtual/tty/tty7", "tty")},
        {"the HID device itself, not its node",
         kernel("add", "/devices/virtual/misc/uhid/0003:0801:0003.0001", "hid")},
        {"the USB interface",
         kernel("add", "/devices/platform/dummy_hcd.0/usb1/1-1/1-1:1.0", "usb")},
        {"a bind, not an arrival", kernel("bind", acm_path, "tty")},
        {"a change", kernel("change", hidraw_path, "hidraw")},
        {"hidraw node not under hidraw/",
         kernel("add", "/devices/virtual/misc/uhid/0003:0801:0003.0001/hidraw3", "hidraw")},
        {"ids that are not hex",
         kernel("add", "/devices/virtual/misc/uhid/0003:08G1:0003.0001/hidraw/hidraw0", "hidraw")},
        {"a name that climbs", kernel("add", "/devices/usb1/1-1/tty/..", "tty")},
        {"a name with a space", kernel("add", "/devices/usb1/1-1/tty/tty ACM", "tty")},
        {"no DEVPATH", "add@/x" + std::string(1, '\0') + props({"ACTION=add", "SUBSYSTEM=tty"})},
        {"no '@' in the first string", "hello" + std::string(1, '\0') + props({"ACTION=add"})},
        {"properties cut short", kernel("add", acm_path, "tty").substr(0, 60)},
        {"udev header cut short", udev("add", acm_path, "tty").substr(0, 20)},
        {"udev properties beyond the message", udev("add", acm_path, "tty").substr(0, 80)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Event e;
        std::memset(&e, 0x5a, sizeof e);
        EXPECT_FALSE(parse_uevent(c.message.data(), c.message.size(), 0x0801, 0x0003, &e));
        // A refused message must leave the caller's event alone, so the fill byte is still
        // expected at its start.
        EXPECT_EQ(reinterpret_cast<unsigned char*>(&e)[0], 0x5a) << "written on refusal";
    }
}

// Every prefix of a real message, and every byte of it changed, is either
// refused or read within the message (AddressSanitizer sees the rest).
TEST(UeventMessage, EveryCutAndEveryByteChangedStaysInsideTheMessage) {
    for (const std::string& whole :
         {kernel("add", hidraw_path, "hidraw"), udev("add", acm_path, "tty")}) {
        // Runs from 0 to the whole size inclusive, so the empty message, whose data() may be null,
        // and the uncut one are both tried.
        for (size_t n = 0; n <= whole.size(); ++n) {
            // Each cut gets its own heap block, so a read past its end leaves the allocation; a
            // pointer into the whole message would hide it behind the bytes that follow.
            std::vector<char> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
            Event e;
            // The result is left open, because a cut may fall after everything the parser needs.
            parse_uevent(cut.data(), cut.size(), 0x0801, 0x0003, &e);
        }
        for (size_t i = 0; i < whole.size(); ++i)
            for (int v : {0, int('='), int('/'), 0xff}) {
                // A fresh copy each time, so that exactly one byte differs from the real message.
                // The values end a string early, move the split between key and value, add a path
                // separator, or put a non-ASCII byte in text and a large number in udev's header
                // fields.
                std::vector<char> changed(whole.begin(), whole.end());
                changed[i] = static_cast<char>(v);
                Event e;
                if (parse_uevent(changed.data(), changed.size(), 0x0801, 0x0003, &e)) {
                    // An accepted message must leave a NUL within the node array; a length equal
                    // to its size would mean the terminator lies outside.
                    EXPECT_LT(std::strlen(e.node), sizeof e.node);
                }
            }
    }
}

} // namespace
