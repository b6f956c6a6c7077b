#include "emu/pty_server.h"

#include "emu/control.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace tolvex::emu {

namespace {

// The rate the host set on the terminal (a standard one), 0 for another.
uint32_t line_rate(int fd) {
    static const struct {
        speed_t code;
        uint32_t rate;
    } rates[] = {{B1200, 1200},     {B2400, 2400},    {B4800, 4800},   {B9600, 9600},
                 {B19200, 19200},   {B38400, 38400},  {B57600, 57600}, {B115200, 115200},
                 {B230400, 230400}, {B460800, 460800}};
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return 0;
    const speed_t code = cfgetispeed(&t);
    for (const auto& r : rates)
        if (r.code == code)
            return r.rate;
    return 0;
}

using Clock = std::chrono::steady_clock;

std::string os_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A raw pty pair; the slave stays open here for the server's lifetime.
bool open_pty(int& master, int& slave, std::string& path, std::string& error) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        return error = os_error("posix_openpt"), false;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0)
        return error = os_error("pty setup"), false;
    path = name;
    slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave < 0)
        return error = os_error("open pty slave"), false;
    termios t{};
    if (tcgetattr(slave, &t) != 0)
        return error = os_error("tcgetattr"), false;
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(slave, TCSANOW, &t) != 0)
        return error = os_error("tcsetattr"), false;
    if (!set_nonblocking(master))
        return error = os_error("fcntl"), false;
    return true;
}

void close_fd(int& fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void remove_link(const std::string& link, const std::string& target) {
    if (link.empty())
        return;
    char buf[256];
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target)
        unlink(link.c_str());
}

// Output waiting for its time: reply bytes, or a control answer.
struct Chunk {
    Clock::time_point at;
    std::vector<uint8_t> bytes;
};

// Writes as much of `c` as the terminal takes; false on a real failure.
bool write_some(int fd, std::vector<uint8_t>& bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        bytes.erase(bytes.begin(), bytes.begin() + n);
    }
    return true;
}

} // namespace

PtyServer::PtyServer() = default;

PtyServer::~PtyServer() {
    remove_link(data_link_, data_path_);
    remove_link(control_link_, control_path_);
    close_fd(data_master_);
    close_fd(data_slave_);
    close_fd(control_master_);
    close_fd(control_slave_);
    close_fd(wake_read_);
    close_fd(wake_write_);
}

bool PtyServer::open(bool control, std::string& error) {
    int p[2];
    if (pipe(p) != 0)
        return error = os_error("pipe"), false;
    wake_read_ = p[0];
    wake_write_ = p[1];
    if (!set_nonblocking(wake_read_) || !set_nonblocking(wake_write_))
        return error = os_error("fcntl"), false;
    if (!open_pty(data_master_, data_slave_, data_path_, error))
        return false;
    if (control && !open_pty(control_master_, control_slave_, control_path_, error))
        return false;
    return true;
}

bool PtyServer::make_link(const std::string& link, bool control, std::string& error) {
    const std::string& target = control ? control_path_ : data_path_;
    if (target.empty())
        return error = "no terminal to link to", false;
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            return error = link + " exists and is not a symbolic link", false;
        if (unlink(link.c_str()) != 0)
            return error = os_error(link.c_str()), false;
    }
    if (symlink(target.c_str(), link.c_str()) != 0)
        return error = os_error(link.c_str()), false;
    (control ? control_link_ : data_link_) = link;
    return true;
}

void PtyServer::stop() {
    stopping_.store(true);
    wake();
}

void PtyServer::wake() {
    if (wake_write_ >= 0) {
        const char c = 1;
        // A full pipe already holds a wake-up.
        ssize_t ignored = ::write(wake_write_, &c, 1);
        (void)ignored;
    }
}

bool PtyServer::run(std::string& error) {
    std::deque<Chunk> out;       // reply bytes for the data line, in order
    std::vector<uint8_t> answer; // control answers not yet written
    std::string control_line;
    bool waiting = false; // an operation waits for a card
    Clock::time_point swipe_at{};

    while (!stopping_.load()) {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (waiting && swipe_after_ms != 0 && now >= swipe_at)
                device_.swipe();
            Reply r;
            while (device_.take_reply(r)) {
                Clock::time_point t = out.empty() ? now : std::max(now, out.back().at);
                t += std::chrono::milliseconds(r.delay_ms);
                if (r.pause_ms != 0 && r.pause_at > 0 && r.pause_at < r.bytes.size()) {
                    const auto split = r.bytes.begin() + static_cast<long>(r.pause_at);
                    out.push_back({t, std::vector<uint8_t>(r.bytes.begin(), split)});
                    out.push_back({t + std::chrono::milliseconds(r.pause_ms),
                                   std::vector<uint8_t>(split, r.bytes.end())});
                } else {
                    out.push_back({t, std::move(r.bytes)});
                }
            }
            const bool now_waiting = device_.pending() != Pending::none;
            if (now_waiting && !waiting)
                swipe_at = now + std::chrono::milliseconds(swipe_after_ms);
            waiting = now_waiting;
        }

        // Send what is due.
        while (!out.empty() && out.front().at <= now) {
            if (!write_some(data_master_, out.front().bytes))
                return error = os_error("write to data terminal"), false;
            if (!out.front().bytes.empty())
                break; // the terminal is full; poll for room
            out.pop_front();
        }
        if (!answer.empty() && !write_some(control_master_, answer))
            return error = os_error("write to control terminal"), false;

        // Sleep until input, room for output, a wake-up or the next timer.
        long timeout = -1;
        auto consider = [&](Clock::time_point t) {
            const long ms =
                static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count());
            const long m = ms < 0 ? 0 : ms;
            timeout = timeout < 0 ? m : std::min(timeout, m);
        };
        const bool full = !out.empty() && out.front().at <= now;
        if (!out.empty() && !full)
            consider(out.front().at);
        if (waiting && swipe_after_ms != 0)
            consider(swipe_at);
        pollfd fds[3];
        nfds_t n = 0;
        fds[n++] = {wake_read_, POLLIN, 0};
        fds[n++] = {data_master_, static_cast<short>(POLLIN | (full ? POLLOUT : 0)), 0};
        if (control_master_ >= 0)
            fds[n++] = {control_master_,
                        static_cast<short>(POLLIN | (answer.empty() ? 0 : POLLOUT)), 0};
        if (poll(fds, n, static_cast<int>(timeout)) < 0) {
            if (errno == EINTR)
                continue;
            return error = os_error("poll"), false;
        }
        uint8_t buf[1024];
        if (fds[0].revents & POLLIN) {
            while (::read(wake_read_, buf, sizeof buf) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            const ssize_t got = ::read(data_master_, buf, sizeof buf);
            if (got > 0 && (baud == 0 || line_rate(data_slave_) == baud)) {
                std::lock_guard<std::mutex> lock(mutex_);
                device_.receive(buf, static_cast<size_t>(got));
            }
        }
        if (n > 2 && (fds[2].revents & POLLIN)) {
            const ssize_t got = ::read(control_master_, buf, sizeof buf);
            for (ssize_t i = 0; i < got; ++i) {
                const char c = static_cast<char>(buf[i]);
                if (c != '\n' && c != '\r') {
                    if (control_line.size() < 4096)
                        control_line.push_back(c);
                    continue;
                }
                if (control_line.empty())
                    continue;
                std::string reply;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    reply = apply_control(device_, control_line);
                }
                control_line.clear();
                reply += "\n";
                answer.insert(answer.end(), reply.begin(), reply.end());
            }
        }
    }
    return true;
}

} // namespace tolvex::emu
