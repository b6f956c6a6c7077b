#include "emu/uhid_linux.h"

#include "base/reader_ids.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

namespace tolvex::emu {

namespace {

std::string errno_text(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

UhidServer::UhidServer(HidFraming& framing) : framing_(framing) {}

UhidServer::~UhidServer() {
    stop();
}

bool UhidServer::start() {
    if (fd_ >= 0) {
        error_ = "already started";
        return false;
    }
    fd_ = ::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
        error_ = errno_text("open /dev/uhid", errno);
        return false;
    }
    if (!thread_.open(error_)) {
        close_fd(fd_);
        return false;
    }
    bool created;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        created = create_locked();
    }
    if (!created) {
        thread_.close();
        close_fd(fd_);
        return false;
    }
    thread_.start([this] { run(); });
    return true;
}

void UhidServer::stop() {
    thread_.stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (plugged_)
            destroy_locked();
    }
    thread_.close();
    close_fd(fd_);
}

bool UhidServer::unplug() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!plugged_) {
        error_ = "not plugged";
        return false;
    }
    return destroy_locked();
}

bool UhidServer::replug() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plugged_) {
        error_ = "already plugged";
        return false;
    }
    return create_locked();
}

std::string UhidServer::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

void UhidServer::with_device(const std::function<void(Device&)>& f) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        f(framing_.device());
    }
    thread_.wake();
}

bool UhidServer::write_event(const void* event, const char* what) {
    // The kernel takes each event in one write; a short or failed one is lost.
    const ssize_t n = ::write(fd_, event, sizeof(uhid_event));
    if (n == static_cast<ssize_t>(sizeof(uhid_event)))
        return true;
    error_ = n < 0 ? errno_text(what, errno) : std::string(what) + ": short write";
    return false;
}

bool UhidServer::create_locked() {
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_CREATE2;
    std::strncpy(reinterpret_cast<char*>(ev.u.create2.name), "Tolvex emulated reader",
                 sizeof ev.u.create2.name - 1);
    std::strncpy(reinterpret_cast<char*>(ev.u.create2.uniq), "tolvex-emu",
                 sizeof ev.u.create2.uniq - 1);
    const ReportDescriptor rd = hid_report_descriptor();
    std::memcpy(ev.u.create2.rd_data, rd.bytes, rd.size);
    ev.u.create2.rd_size = static_cast<__u16>(rd.size);
    ev.u.create2.bus = BUS_USB;
    ev.u.create2.vendor = reader_vendor_id;
    ev.u.create2.product = reader_product_id;
    ev.u.create2.version = 0x0200;
    if (!write_event(&ev, "UHID_CREATE2"))
        return false;
    plugged_ = true;
    return true;
}

bool UhidServer::destroy_locked() {
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_DESTROY;
    const bool ok = write_event(&ev, "UHID_DESTROY");
    // Whatever the kernel said, nothing more goes to this instance: replies
    // the device had not sent yet die with it.
    plugged_ = false;
    openers_ = 0;
    schedule_.clear();
    ReplyReports dropped;
    while (framing_.take_reply(dropped)) {
    }
    return ok;
}

int UhidServer::send_due_locked(std::uint64_t now) {
    InputReport report;
    while (schedule_.pop_due(now, report)) {
        uhid_event ev;
        std::memset(&ev, 0, sizeof ev);
        ev.type = UHID_INPUT2;
        ev.u.input2.size = static_cast<__u16>(hid_report_bytes);
        std::memcpy(ev.u.input2.data, report.data(), hid_report_bytes);
        if (write_event(&ev, "UHID_INPUT2"))
            ++input_reports_;
    }
    const std::int64_t wait = schedule_.wait_ms(now);
    return wait < 0 ? -1 : wait > 1000 ? 1000 : static_cast<int>(wait);
}

void UhidServer::handle_events() {
    uhid_event ev;
    for (;;) {
        const ssize_t n = ::read(fd_, &ev, sizeof ev);
        if (n < 0) {
            // EAGAIN: drained. Anything else: the next poll tells again.
            return;
        }
        if (n < static_cast<ssize_t>(sizeof ev.type))
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        switch (ev.type) {
        case UHID_OPEN:
            ++openers_;
            break;
        case UHID_CLOSE:
            if (openers_ > 0)
                --openers_;
            break;
        case UHID_START:
        case UHID_STOP:
        case UHID_OUTPUT:
            break;
        case UHID_GET_REPORT: {
            uhid_event reply;
            std::memset(&reply, 0, sizeof reply);
            reply.type = UHID_GET_REPORT_REPLY;
            reply.u.get_report_reply.id = ev.u.get_report.id;
            reply.u.get_report_reply.err = EIO;
            write_event(&reply, "UHID_GET_REPORT_REPLY");
            break;
        }
        case UHID_SET_REPORT: {
            const uhid_set_report_req& req = ev.u.set_report;
            bool taken = false;
            if (req.rtype == UHID_FEATURE_REPORT && req.size <= sizeof req.data) {
                ++feature_reports_;
                taken = framing_.set_feature(req.data, req.size);
            }
            if (!taken)
                ++refused_reports_;
            uhid_event reply;
            std::memset(&reply, 0, sizeof reply);
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = req.id;
            reply.u.set_report_reply.err = taken ? 0 : EIO;
            write_event(&reply, "UHID_SET_REPORT_REPLY");
            break;
        }
        default:
            break;
        }
    }
}

void UhidServer::run() {
    int timeout = -1;
    while (!thread_.quitting()) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {thread_.wake_fd(), POLLIN, 0}};
        const int r = ::poll(fds, 2, timeout);
        if (r < 0 && errno != EINTR) {
            const int err = errno;
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = errno_text("poll", err);
            break;
        }
        if (r > 0 && (fds[1].revents & POLLIN))
            thread_.drain();
        if (r > 0 && (fds[0].revents & POLLIN))
            handle_events();
        if (r > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) &&
            !(fds[0].revents & POLLIN)) {
            // /dev/uhid itself failed: waiting on it again would only spin.
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = "/dev/uhid reported an error; serving stopped";
            break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t now = now_ms();
        if (plugged_) {
            schedule_.collect(framing_, now);
        } else {
            // An unplugged device sends nothing, now or later.
            ReplyReports dropped;
            while (framing_.take_reply(dropped)) {
            }
        }
        timeout = send_due_locked(now);
    }
}

} // namespace tolvex::emu
