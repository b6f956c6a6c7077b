#include "emu/usb_gadget_linux.h"

#include "base/reader_ids.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace tolvex::emu {

namespace {

std::string errno_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Waits up to `limit_ms` for `path` to appear.
bool wait_for_path(const std::string& path, int limit_ms) {
    for (int waited = 0; !exists(path); waited += 2) {
        if (waited >= limit_ms)
            return false;
        ::usleep(2000);
    }
    return true;
}

} // namespace

UsbIdentity usb_hid_identity() {
    return {reader_vendor_id, reader_product_id, "Tolvex", "Emulated card reader", "TVX-HID-0001"};
}

// The ids of Linux's own serial gadget (a CDC-ACM function): the serial
// reader is a plain USB serial port to the host; only the strings tell it.
UsbIdentity usb_serial_identity() {
    return {0x0525, 0xa4a7, "Tolvex", "Emulated card reader (serial)", "TVX-ACM-0001"};
}

// ------------------------------------------------------------ UsbGadget ---

UsbGadget::~UsbGadget() {
    destroy();
}

bool UsbGadget::write_attr(const std::string& path, const void* bytes, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno_text("open " + path);
        return false;
    }
    const ssize_t n = ::write(fd, bytes, size);
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(size)) {
        errno = n < 0 ? err : EIO;
        error_ = errno_text("write " + path);
        return false;
    }
    return true;
}

bool UsbGadget::write_attr(const std::string& path, const std::string& value) {
    return write_attr(path, value.data(), value.size());
}

bool UsbGadget::create(const std::string& name, Function function, const UsbIdentity& identity,
                       const std::string& udc) {
    const std::string config = "/sys/kernel/config";
    if (!exists(config + "/usb_gadget")) {
        ::mkdir(config.c_str(), 0755);
        if (::mount("none", config.c_str(), "configfs", 0, nullptr) != 0 && errno != EBUSY) {
            error_ = errno_text("mount configfs");
            return false;
        }
    }
    root_ = config + "/usb_gadget/" + name;
    udc_ = udc;
    auto mk = [&](const std::string& dir) {
        if (::mkdir(dir.c_str(), 0755) != 0) {
            error_ = errno_text("mkdir " + dir);
            return false;
        }
        made_.push_back(dir);
        return true;
    };
    char hex[8];
    auto h16 = [&](unsigned v) {
        std::snprintf(hex, sizeof hex, "0x%04x", v);
        return std::string(hex);
    };
    const std::string fname = function == Function::hid ? "hid.usb0" : "acm.usb0";
    function_dir_ = root_ + "/functions/" + fname;
    bool ok = mk(root_) && write_attr(root_ + "/idVendor", h16(identity.vendor_id)) &&
              write_attr(root_ + "/idProduct", h16(identity.product_id)) &&
              write_attr(root_ + "/bcdDevice", "0x0100") &&
              write_attr(root_ + "/bcdUSB", "0x0200") && mk(root_ + "/strings/0x409") &&
              write_attr(root_ + "/strings/0x409/manufacturer", identity.manufacturer) &&
              write_attr(root_ + "/strings/0x409/product", identity.product) &&
              write_attr(root_ + "/strings/0x409/serialnumber", identity.serial_number) &&
              mk(root_ + "/configs/c.1") && mk(root_ + "/configs/c.1/strings/0x409") &&
              write_attr(root_ + "/configs/c.1/strings/0x409/configuration", "reader") &&
              write_attr(root_ + "/configs/c.1/MaxPower", "100") && mk(function_dir_);
    if (ok && function == Function::hid) {
        const ReportDescriptor rd = hid_report_descriptor();
        // No OUT endpoint: only then does usb_f_hid hand SET_REPORT data to
        // /dev/hidgN (see the header).
        ok = write_attr(function_dir_ + "/protocol", "0") &&
             write_attr(function_dir_ + "/subclass", "0") &&
             write_attr(function_dir_ + "/report_length", std::to_string(hid_report_bytes)) &&
             write_attr(function_dir_ + "/report_desc", rd.bytes, rd.size) &&
             write_attr(function_dir_ + "/no_out_endpoint", "1");
    }
    if (ok) {
        const std::string link = root_ + "/configs/c.1/" + fname;
        if (::symlink(function_dir_.c_str(), link.c_str()) != 0) {
            error_ = errno_text("link " + link);
            ok = false;
        } else {
            made_.push_back(link);
        }
    }
    ok = ok && plug();
    if (ok && function == Function::hid) {
        // /dev/hidgN: the entry of /sys/class/hidg with the function's dev.
        const std::string dev = read_line(function_dir_ + "/dev");
        if (DIR* d = ::opendir("/sys/class/hidg")) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.' &&
                    read_line(std::string("/sys/class/hidg/") + e->d_name + "/dev") == dev)
                    node_ = std::string("/dev/") + e->d_name;
            ::closedir(d);
        }
        if (node_.empty()) {
            error_ = "no /dev/hidgN for device " + dev;
            ok = false;
        }
    } else if (ok) {
        node_ = "/dev/ttyGS" + read_line(function_dir_ + "/port_num");
    }
    if (!ok) {
        const std::string why = error_;
        destroy();
        error_ = why;
    }
    return ok;
}

bool UsbGadget::plug() {
    if (plugged_)
        return true;
    if (!write_attr(root_ + "/UDC", udc_))
        return false;
    plugged_ = true;
    return true;
}

bool UsbGadget::unplug() {
    if (!plugged_)
        return true;
    if (!write_attr(root_ + "/UDC", "\n"))
        return false;
    plugged_ = false;
    return true;
}

void UsbGadget::destroy() {
    if (root_.empty())
        return;
    unplug();
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
        if (::unlink(it->c_str()) != 0)
            ::rmdir(it->c_str());
    }
    made_.clear();
    root_.clear();
}

// -------------------------------------------------------- UsbServerBase ---

UsbServerBase::UsbServerBase(Device& device, UsbGadget::Function function, UsbIdentity identity,
                             std::string name)
    : device_(device), function_(function), identity_(std::move(identity)), name_(std::move(name)) {
}

// The servers' own destructors stop them: the node's handling is theirs.
UsbServerBase::~UsbServerBase() = default;

bool UsbServerBase::start(const std::string& udc) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!gadget_.create(name_, function_, identity_, udc)) {
        error_ = gadget_.error();
        return false;
    }
    if (!thread_.open(error_)) {
        gadget_.destroy();
        return false;
    }
    if (!wait_for_path(gadget_.device_node(), 3000) || !open_node_locked()) {
        if (error_.empty())
            error_ = gadget_.device_node() + " did not appear";
        thread_.close();
        gadget_.destroy();
        return false;
    }
    plugged_ = true;
    thread_.start([this] { run(); });
    return true;
}

void UsbServerBase::stop() {
    thread_.stop();
    std::lock_guard<std::mutex> lock(mutex_);
    close_node_locked();
    close_fd(node_fd_);
    gadget_.destroy();
    plugged_ = false;
    thread_.close();
}

void UsbServerBase::fail_locked(const std::string& what) {
    error_ = what;
}

std::string UsbServerBase::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

bool UsbServerBase::unplug_locked() {
    close_node_locked();
    close_fd(node_fd_);
    cut_armed_ = false;
    cut_after_ = 0;
    if (!gadget_.unplug()) {
        error_ = gadget_.error();
        return false;
    }
    plugged_ = false;
    return true;
}

bool UsbServerBase::unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool ok = plugged_ && unplug_locked();
    wake();
    return ok;
}

bool UsbServerBase::replug() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plugged_) {
        error_ = "plugged in already";
        return false;
    }
    if (!gadget_.plug()) {
        error_ = gadget_.error();
        return false;
    }
    if (!wait_for_path(gadget_.device_node(), 3000) || !open_node_locked()) {
        if (error_.empty())
            error_ = gadget_.device_node() + " did not appear";
        return false;
    }
    plugged_ = true;
    wake();
    return true;
}

void UsbServerBase::unplug_after_first_transfer() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_armed_ = true;
}

void UsbServerBase::with_device(const std::function<void(Device&)>& f) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        f(device_);
    }
    wake();
}

void UsbServerBase::run() {
    // The gadget side must read each SET_REPORT before the next arrives:
    // real-time priority where the process may have it.
    sched_param sp{};
    sp.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
    short revents = 0;
    while (!thread_.quitting()) {
        short events = 0;
        int timeout = -1;
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (plugged_ && node_fd_ >= 0) {
                timeout = serve_locked(revents, events);
                fd = node_fd_;
            } else {
                // Unplugged: replies the model makes go nowhere.
                Reply dropped;
                while (device_.take_reply(dropped)) {
                }
            }
        }
        pollfd fds[2] = {{thread_.wake_fd(), POLLIN, 0}, {fd, events, 0}};
        const int r = ::poll(fds, fd >= 0 ? 2 : 1, timeout);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && (fds[0].revents & POLLIN))
            thread_.drain();
        revents = fd >= 0 && r > 0 ? fds[1].revents : 0;
    }
}

// --------------------------------------------------------- UsbHidServer ---

UsbHidServer::UsbHidServer(HidFraming& framing)
    : UsbServerBase(framing.device(), UsbGadget::Function::hid, usb_hid_identity(), "tolvex-hid"),
      framing_(framing) {}

UsbHidServer::~UsbHidServer() {
    stop();
}

bool UsbHidServer::open_node_locked() {
    node_fd_ = ::open(device_node().c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (node_fd_ < 0) {
        fail_locked(errno_text("open " + device_node()));
        return false;
    }
    return true;
}

void UsbHidServer::close_node_locked() {
    schedule_.clear();
    has_held_ = false;
}

int UsbHidServer::serve_locked(short revents, short& events) {
    if (revents & POLLIN) {
        // One SET_REPORT per read, without the report-ID byte: put the 0
        // back in front, as the framing takes a report from hidraw.
        std::uint8_t report[hid_packet::report_size] = {0};
        for (;;) {
            const ssize_t n = ::read(node_fd_, report + 1, hid_report_bytes);
            if (n <= 0)
                break;
            feature_reports_.fetch_add(1);
            framing_.set_feature(report, static_cast<std::size_t>(n) + 1);
            std::memset(report, 0, sizeof report);
        }
    }
    const bool was_empty = schedule_.empty();
    schedule_.collect(framing_, now_ms());
    if (cut_armed_ && was_empty && schedule_.size() > 1) {
        cut_armed_ = false;
        cut_after_ = 1;
    }
    // The one report in flight must have gone before the next is written:
    // until then the write gives EAGAIN, and POLLOUT says when.
    for (;;) {
        if (!has_held_) {
            if (!schedule_.pop_due(now_ms(), held_))
                break;
            has_held_ = true;
        }
        const ssize_t n = ::write(node_fd_, held_.data(), held_.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        has_held_ = false; // written, or dropped on a failure
        if (cut_after_ > 0 && --cut_after_ == 0) {
            unplug_locked();
            return -1;
        }
    }
    events = static_cast<short>(POLLIN | (has_held_ ? POLLOUT : 0));
    if (has_held_)
        return -1;
    const std::int64_t w = schedule_.wait_ms(now_ms());
    return w < 0 ? -1 : static_cast<int>(w);
}

// ------------------------------------------------------ UsbSerialServer ---

UsbSerialServer::UsbSerialServer(Device& device)
    : UsbServerBase(device, UsbGadget::Function::acm, usb_serial_identity(), "tolvex-acm") {}

UsbSerialServer::~UsbSerialServer() {
    stop();
}

bool UsbSerialServer::open_node_locked() {
    node_fd_ = ::open(device_node().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (node_fd_ < 0) {
        fail_locked(errno_text("open " + device_node()));
        return false;
    }
    termios t{};
    if (::tcgetattr(node_fd_, &t) == 0) {
        cfmakeraw(&t);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        ::tcsetattr(node_fd_, TCSANOW, &t);
    }
    return true;
}

void UsbSerialServer::close_node_locked() {
    out_.clear();
}

int UsbSerialServer::serve_locked(short revents, short& events) {
    if (revents & POLLIN) {
        std::uint8_t buf[1024];
        for (;;) {
            const ssize_t n = ::read(node_fd_, buf, sizeof buf);
            if (n <= 0)
                break;
            device_.receive(buf, static_cast<std::size_t>(n));
        }
    }
    const std::uint64_t now = now_ms();
    Reply r;
    while (device_.take_reply(r)) {
        std::uint64_t due = out_.empty() ? now : std::max(now, out_.back().due_ms);
        due += r.delay_ms;
        std::size_t split = 0;
        std::uint32_t pause = 0;
        if (r.pause_ms != 0 && r.pause_at > 0 && r.pause_at < r.bytes.size()) {
            split = r.pause_at;
            pause = r.pause_ms;
        } else if (cut_armed_ && r.bytes.size() > 1) {
            split = r.bytes.size() / 2;
        }
        if (cut_armed_ && split != 0) {
            cut_armed_ = false;
            cut_after_ = 1;
        }
        if (split != 0) {
            out_.push_back({due, std::vector<std::uint8_t>(
                                     r.bytes.begin(), r.bytes.begin() + static_cast<long>(split))});
            out_.push_back(
                {due + pause, std::vector<std::uint8_t>(r.bytes.begin() + static_cast<long>(split),
                                                        r.bytes.end())});
        } else {
            out_.push_back({due, std::move(r.bytes)});
        }
    }
    bool full = false;
    while (!out_.empty() && out_.front().due_ms <= now_ms()) {
        std::vector<std::uint8_t>& bytes = out_.front().bytes;
        while (!bytes.empty()) {
            const ssize_t n = ::write(node_fd_, bytes.data(), bytes.size());
            if (n <= 0)
                break;
            bytes.erase(bytes.begin(), bytes.begin() + n);
        }
        if (!bytes.empty()) {
            full = true;
            break;
        }
        out_.pop_front();
        if (cut_after_ > 0 && --cut_after_ == 0) {
            // Give the bytes written time to reach the host first.
            ::tcdrain(node_fd_);
            unplug_locked();
            return -1;
        }
    }
    events = static_cast<short>(POLLIN | (full ? POLLOUT : 0));
    if (full || out_.empty())
        return -1;
    const std::uint64_t due = out_.front().due_ms;
    const std::uint64_t t = now_ms();
    return due <= t ? 0 : static_cast<int>(due - t);
}

} // namespace tolvex::emu
