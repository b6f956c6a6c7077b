#include "api/watch_uevent.h"

#include <cstring>

namespace tolvex::watch_os {

namespace {

// A piece of the message, not NUL-terminated.
struct Text {
    const char* p = nullptr;
    size_t n = 0;

    bool empty() const { return n == 0; }
    bool is(const char* word) const {
        const size_t w = std::strlen(word);
        return n == w && std::memcmp(p, word, w) == 0;
    }
};

// udev's header: "libudev\0", then in the sender's byte order the magic
// (stored big-endian), the header's size and where the properties lie.
constexpr char udev_prefix[8] = {'l', 'i', 'b', 'u', 'd', 'e', 'v', '\0'};
constexpr size_t udev_header_min = 8 + 4 * 4;

uint32_t host_u32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The "KEY=VALUE" strings of [p, end): the values of the three keys wanted.
// false when a string runs off the end without its NUL.
bool properties(const char* p, const char* end, Text* action, Text* devpath, Text* subsystem) {
    while (p < end) {
        const void* nul = std::memchr(p, '\0', static_cast<size_t>(end - p));
        if (nul == nullptr)
            return false;
        const char* stop = static_cast<const char*>(nul);
        const char* eq =
            static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(stop - p)));
        if (eq != nullptr) {
            const Text key{p, static_cast<size_t>(eq - p)};
            const Text value{eq + 1, static_cast<size_t>(stop - eq - 1)};
            if (key.is("ACTION"))
                *action = value;
            else if (key.is("DEVPATH"))
                *devpath = value;
            else if (key.is("SUBSYSTEM"))
                *subsystem = value;
        }
        p = stop + 1;
    }
    return true;
}

// The last folder of a path, and the path before it.
Text last_part(Text path, Text* before) {
    size_t i = path.n;
    while (i > 0 && path.p[i - 1] != '/')
        --i;
    if (before != nullptr)
        *before = Text{path.p, i > 0 ? i - 1 : 0};
    return Text{path.p + i, path.n - i};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads hex digits up to `stop` (or the end); false for none, a non-digit or
// a value beyond 32 bits.
bool hex_field(const char*& p, const char* end, char stop, uint32_t* value) {
    uint32_t v = 0;
    int digits = 0;
    for (; p < end && *p != stop; ++p, ++digits) {
        const int d = hex_digit(*p);
        if (d < 0 || digits == 8)
            return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    if (digits == 0)
        return false;
    *value = v;
    return true;
}

// "BUS:VENDOR:PRODUCT.INSTANCE", as the HID core names its devices.
bool hid_device_ids(Text name, uint32_t* vendor, uint32_t* product) {
    const char* p = name.p;
    const char* end = name.p + name.n;
    uint32_t bus = 0, instance = 0;
    if (!hex_field(p, end, ':', &bus) || p == end)
        return false;
    ++p;
    if (!hex_field(p, end, ':', vendor) || p == end)
        return false;
    ++p;
    if (!hex_field(p, end, '.', product) || p == end)
        return false;
    ++p;
    return hex_field(p, end, '\0', &instance);
}

// A device name the node may be made of: letters, digits, '_', '-', '.'
// but not ".." or a leading '.'.
bool plain_name(Text name) {
    if (name.empty() || name.n > 64 || name.p[0] == '.')
        return false;
    for (size_t i = 0; i < name.n; ++i) {
        const char c = name.p[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

// A "usbN" folder anywhere in the path: the device hangs off a USB bus.
bool under_usb_bus(Text path) {
    const char* p = path.p;
    const char* end = path.p + path.n;
    while (p < end) {
        const char* slash =
            static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
        const char* stop = slash != nullptr ? slash : end;
        const Text part{p, static_cast<size_t>(stop - p)};
        if (part.n > 3 && std::memcmp(part.p, "usb", 3) == 0) {
            size_t i = 3;
            while (i < part.n && part.p[i] >= '0' && part.p[i] <= '9')
                ++i;
            if (i == part.n)
                return true;
        }
        p = stop + 1;
    }
    return false;
}

} // namespace

bool parse_uevent(const char* message, size_t length, uint16_t vendor_id, uint16_t product_id,
                  Event* out) {
    if (message == nullptr || out == nullptr)
        return false;
    const char* end = message + length;
    const char* props = nullptr;
    if (length >= sizeof udev_prefix &&
        std::memcmp(message, udev_prefix, sizeof udev_prefix) == 0) {
        if (length < udev_header_min)
            return false;
        const uint32_t header_size = host_u32(message + 12);
        const uint32_t off = host_u32(message + 16);
        const uint32_t len = host_u32(message + 20);
        if (header_size < udev_header_min || off < header_size || off > length ||
            len > length - off)
            return false;
        props = message + off;
        end = props + len;
    } else {
        // The kernel's: the first string is "ACTION@DEVPATH".
        const void* nul = std::memchr(message, '\0', length);
        if (nul == nullptr ||
            std::memchr(message, '@',
                        static_cast<size_t>(static_cast<const char*>(nul) - message)) == nullptr)
            return false;
        props = static_cast<const char*>(nul) + 1;
    }
    Text action, devpath, subsystem;
    if (!properties(props, end, &action, &devpath, &subsystem))
        return false;

    Change change;
    if (action.is("add"))
        change = Change::arrived;
    else if (action.is("remove"))
        change = Change::left;
    else if (action.is("move"))
        change = Change::unknown;
    else
        return false;

    Text folder;
    const Text name = last_part(devpath, &folder);
    if (!plain_name(name))
        return false;
    Event e;
    std::memset(&e, 0, sizeof e);
    e.change = change;
    if (subsystem.is("hidraw")) {
        // .../BUS:VENDOR:PRODUCT.INSTANCE/hidraw/hidrawN
        Text above;
        if (!last_part(folder, &above).is("hidraw"))
            return false;
        uint32_t vendor = 0, product = 0;
        if (!hid_device_ids(last_part(above, nullptr), &vendor, &product) || vendor != vendor_id ||
            product != product_id)
            return false;
        e.kind = TOLVEX_DEVICE_HID;
    } else if (subsystem.is("tty")) {
        if (!under_usb_bus(devpath))
            return false;
        e.kind = TOLVEX_DEVICE_SERIAL;
    } else {
        return false;
    }
    if (change != Change::unknown) {
        std::memcpy(e.node, "/dev/", 5);
        std::memcpy(e.node + 5, name.p, name.n); // at most 64 characters
    }
    *out = e;
    return true;
}

} // namespace tolvex::watch_os
