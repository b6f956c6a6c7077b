// HID access on Linux through hidraw.
//
// - Present devices: /sys/class/hidraw/hidrawN in the order of N; the path of
//   one is /dev/hidrawN, its ids come from the HID_ID line of
//   /sys/class/hidraw/hidrawN/device/uevent.
// - Exclusive open: hidraw has no exclusive mode of its own, so the open takes
//   flock(LOCK_EX | LOCK_NB); every opener that locks likewise (this library
//   included) is kept out while the device is open.
// - Report lengths: from the report descriptor (HIDIOCGRDESC), counted as
//   Windows counts them.
// - Reads: poll() on the device and on a cancel eventfd. A device without
//   report IDs delivers its reports without an ID byte: they are read into
//   buf + 1 and byte 0 is set to 0, the Windows layout. An unplugged device
//   (EIO, ENODEV, POLLERR/POLLHUP/POLLNVAL without data) is a failure.
#include "hid/hid_os.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "hid/handle_table.h"
#include "hid/hid_id.h"
#include "hid/report_descriptor.h"

namespace tolvex::hid_os {

namespace {

// One open device.
struct Slot {
    int fd = -1;
    int cancel_fd = -1;
    unsigned minor = 0; // N of hidrawN
    bool report_ids = false;
    ReportLengths lengths = {0, 0, 0};
    bool lengths_known = false;
};

HandleTable<Slot, 16> slots;

Slot* slot_of(Handle h) {
    return slots.find(h);
}

// Parses "hidrawN"; false for any other name.
bool hidraw_minor(const char* name, unsigned* minor) {
    static const char prefix[] = "hidraw";
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0)
        return false;
    const char* digits = name + sizeof prefix - 1;
    if (*digits < '0' || *digits > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(digits, &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFu)
        return false;
    *minor = static_cast<unsigned>(v);
    return true;
}

// Reads a small sysfs file whole; its length, or -1.
ssize_t read_small_file(const char* path, char* buf, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t used = 0;
    while (used < size) {
        const ssize_t n = ::read(fd, buf + used, size - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    return static_cast<ssize_t>(used);
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

uint32_t LoadHidLibrary() {
    return all_entry_points;
}

bool device_path(uint32_t index, char* path, uint32_t capacity) {
    if (path == nullptr)
        return false;
    DIR* dir = ::opendir("/sys/class/hidraw");
    if (dir == nullptr)
        return false;
    // The index-th smallest N among the hidrawN entries: collect the
    // index + 1 smallest in order, in a fixed array (the walks stop at 64).
    constexpr uint32_t keep = 64;
    unsigned smallest[keep];
    uint32_t n = 0;
    while (dirent* e = ::readdir(dir)) {
        unsigned minor = 0;
        if (!hidraw_minor(e->d_name, &minor))
            continue;
        uint32_t at = n;
        while (at > 0 && smallest[at - 1] > minor)
            --at;
        if (at >= keep)
            continue;
        const uint32_t last = n < keep ? n : keep - 1;
        for (uint32_t i = last; i > at; --i)
            smallest[i] = smallest[i - 1];
        smallest[at] = minor;
        if (n < keep)
            ++n;
    }
    ::closedir(dir);
    if (index >= n)
        return false;
    const int len = std::snprintf(path, capacity, "/dev/hidraw%u", smallest[index]);
    return len > 0 && static_cast<uint32_t>(len) < capacity;
}

namespace {

// Copies the value of the line "KEY=value" of a uevent text into out; ""
// when there is none.
void uevent_value(const char* text, size_t size, const char* key, char* out, size_t out_size) {
    out[0] = '\0';
    const size_t key_len = std::strlen(key);
    size_t line = 0;
    while (line < size) {
        size_t end = line;
        while (end < size && text[end] != '\n')
            ++end;
        if (end - line > key_len && std::strncmp(text + line, key, key_len) == 0 &&
            text[line + key_len] == '=') {
            const size_t start = line + key_len + 1;
            size_t n = end - start;
            if (n >= out_size)
                n = out_size - 1;
            std::memcpy(out, text + start, n);
            out[n] = '\0';
            return;
        }
        line = end + 1;
    }
}

} // namespace

bool identify(const char* path, Identity* out) {
    if (path == nullptr || out == nullptr)
        return false;
    const char* name = std::strrchr(path, '/');
    unsigned minor = 0;
    if (name == nullptr || !hidraw_minor(name + 1, &minor))
        return false;
    char uevent_path[96];
    std::snprintf(uevent_path, sizeof uevent_path, "/sys/class/hidraw/hidraw%u/device/uevent",
                  minor);
    char text[2048];
    const ssize_t n = read_small_file(uevent_path, text, sizeof text);
    if (n <= 0)
        return false;
    Identity id;
    if (!hid_id::parse(text, static_cast<size_t>(n), &id.vendor_id, &id.product_id))
        return false;
    uevent_value(text, static_cast<size_t>(n), "HID_NAME", id.product, sizeof id.product);
    uevent_value(text, static_cast<size_t>(n), "HID_UNIQ", id.serial_number,
                 sizeof id.serial_number);
    *out = id;
    return true;
}

Handle open(const char* path) {
    if (path == nullptr)
        return invalid_handle;
    const char* name = std::strrchr(path, '/');
    unsigned minor = 0;
    if (name == nullptr || !hidraw_minor(name + 1, &minor)) {
        errno = ENODEV; // not a hidraw node: the reason the caller reports
        return invalid_handle;
    }
    Slot* slot = nullptr;
    const Handle h = slots.claim(&slot);
    if (h == invalid_handle)
        return invalid_handle;
    Slot& s = *slot;

    s.fd = ::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (s.fd < 0) {
        slots.release(h);
        return invalid_handle;
    }
    if (::flock(s.fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(s.fd);
        s.fd = -1;
        slots.release(h);
        return invalid_handle;
    }
    s.cancel_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.cancel_fd < 0) {
        ::close(s.fd);
        s.fd = -1;
        slots.release(h);
        return invalid_handle;
    }
    s.minor = minor;
    s.lengths = {0, 0, 0};
    s.lengths_known = false;
    s.report_ids = false;
    int desc_size = 0;
    if (::ioctl(s.fd, HIDIOCGRDESCSIZE, &desc_size) == 0 && desc_size >= 0 &&
        desc_size <= HID_MAX_DESCRIPTOR_SIZE) {
        hidraw_report_descriptor desc;
        std::memset(&desc, 0, sizeof desc);
        desc.size = static_cast<__u32>(desc_size);
        report_descriptor::Lengths parsed;
        if (::ioctl(s.fd, HIDIOCGRDESC, &desc) == 0 &&
            report_descriptor::parse(desc.value, desc.size, &parsed)) {
            s.lengths = {parsed.input, parsed.output, parsed.feature};
            s.lengths_known = true;
            s.report_ids = parsed.uses_report_ids;
        }
    }
    return h;
}

bool attributes(Handle h, uint16_t* vendor_id, uint16_t* product_id) {
    Slot* s = slot_of(h);
    if (s == nullptr)
        return false;
    char path[64];
    std::snprintf(path, sizeof path, "/sys/class/hidraw/hidraw%u/device/uevent", s->minor);
    char text[4096];
    const ssize_t n = read_small_file(path, text, sizeof text);
    if (n > 0 && hid_id::parse(text, static_cast<size_t>(n), vendor_id, product_id))
        return true;
    hidraw_devinfo info;
    if (::ioctl(s->fd, HIDIOCGRAWINFO, &info) != 0)
        return false;
    *vendor_id = static_cast<uint16_t>(info.vendor);
    *product_id = static_cast<uint16_t>(info.product);
    return true;
}

bool report_lengths(Handle h, ReportLengths* lengths) {
    Slot* s = slot_of(h);
    if (s == nullptr || !s->lengths_known)
        return false;
    *lengths = s->lengths;
    return true;
}

bool write_feature(Handle h, const uint8_t* report, uint32_t length) {
    Slot* s = slot_of(h);
    if (s == nullptr || report == nullptr || length == 0 || length > 4096)
        return false;
    // On USB, usbhid sends report ID 0 as a SET_REPORT control transfer of
    // the 64 data bytes without the ID byte, and still gives the whole
    // length back; the device's function must have no OUT endpoint for the
    // data to reach it (usb_f_hid stalls it otherwise).
    // The ioctl only reads the report, whatever its prototype says.
    unsigned char* data = const_cast<unsigned char*>(report);
    int r;
    do
        r = ::ioctl(s->fd, HIDIOCSFEATURE(length), data);
    while (r < 0 && errno == EINTR);
    return r >= 0 && static_cast<uint32_t>(r) == length;
}

ReadStatus read_input(Handle h, uint8_t* buf, uint32_t length, uint32_t timeout_ms,
                      uint32_t* bytes_read) {
    Slot* s = slot_of(h);
    if (s == nullptr || buf == nullptr || length < 2)
        return ReadStatus::failed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd fds[2] = {{s->fd, POLLIN, 0}, {s->cancel_fd, POLLIN, 0}};
        const int wait = timeout_ms == wait_forever ? -1 : remaining_ms(deadline);
        const int r = ::poll(fds, 2, wait);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return ReadStatus::failed;
        }
        if (fds[1].revents != 0)
            return ReadStatus::failed; // cancelled: the device is being closed
        if (r == 0) {
            if (timeout_ms != wait_forever && remaining_ms(deadline) == 0)
                return ReadStatus::timed_out;
            continue; // woke a little early
        }
        if (fds[0].revents & POLLIN) {
            // Queued reports come before the news of an unplug.
            uint8_t* into = s->report_ids ? buf : buf + 1;
            const size_t room = s->report_ids ? length : length - 1;
            const ssize_t n = ::read(s->fd, into, room);
            if (n > 0) {
                if (!s->report_ids)
                    buf[0] = 0;
                *bytes_read = static_cast<uint32_t>(n) + (s->report_ids ? 0 : 1);
                return ReadStatus::ok;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            return ReadStatus::failed; // EIO, ENODEV, or an end that never comes
        }
        // POLLERR, POLLHUP or POLLNVAL without data: the device is gone. They
        // keep being reported at once, so reading on would spin.
        return ReadStatus::failed;
    }
}

void cancel_reads(Handle h) {
    Slot* s = slot_of(h);
    if (s == nullptr)
        return;
    // The counter stays non-zero until close: later reads fail at once too.
    const uint64_t one = 1;
    ssize_t r;
    do
        r = ::write(s->cancel_fd, &one, sizeof one);
    while (r < 0 && errno == EINTR);
}

void close(Handle h) {
    Slot* s = slot_of(h);
    if (s == nullptr)
        return;
    ::close(s->cancel_fd);
    ::close(s->fd); // also releases the flock
    s->cancel_fd = -1;
    s->fd = -1;
    slots.release(h);
}

int32_t last_os_error() {
    return errno;
}

} // namespace tolvex::hid_os
