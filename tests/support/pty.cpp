#include "tests/support/pty.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tolvex::test {

Pty::Pty() {
    char name[PATH_MAX];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    path = name;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
}

Pty::~Pty() {
    close_master();
    ::close(slave);
}

std::string Pty::under_dev() const {
    return path.substr(5);
}

termios Pty::attrs() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
}

void Pty::set_attrs(const termios& t) const {
    tcsetattr(slave, TCSANOW, &t);
}

int Pty::queued_for_port() const {
    int n = -1;
    ioctl(slave, FIONREAD, &n);
    return n;
}

void Pty::close_master() {
    if (master >= 0)
        ::close(master);
    master = -1;
}

int descriptor_on(const std::string& path, int except) {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int found = -1;
    while (dirent* e = readdir(d)) {
        const int fd = std::atoi(e->d_name);
        if (e->d_name[0] == '.' || fd == except || fd == dirfd(d))
            continue;
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && path == std::string(target, static_cast<size_t>(n)))
            found = fd;
    }
    closedir(d);
    return found;
}

Device::Device(int master) : master_(master) {
    // Non-blocking, so that a flood into a full queue can stop on time.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] {
        // Signals a test raises are meant for the test's own thread.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        run();
    });
}

Device::~Device() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    thread_.join();
}

void Device::answer(size_t frame_bytes, Bytes reply, Ms first_delay, Ms gap) {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    arm_at_ = log_.size() + frame_bytes;
    reply_ = std::move(reply);
    first_delay_ = first_delay;
    gap_ = gap;
    flood_unit_.clear();
    flood_for_ = Ms(0);
    vanish_ = false;
}

void Device::flood(size_t frame_bytes, Bytes reply, Bytes unit, Ms duration) {
    answer(frame_bytes, std::move(reply));
    std::lock_guard<std::mutex> lock(mutex_);
    flood_unit_ = std::move(unit);
    flood_for_ = duration;
}

void Device::answer_and_vanish(size_t frame_bytes, Bytes reply, Ms linger) {
    answer(frame_bytes, std::move(reply));
    std::lock_guard<std::mutex> lock(mutex_);
    vanish_ = true;
    linger_ = linger;
}

Ms Device::widest_gap() {
    std::lock_guard<std::mutex> lock(mutex_);
    return widest_gap_;
}

void Device::stop_answering() {
    std::unique_lock<std::mutex> lock(mutex_);
    armed_ = false;
    changed_.wait(lock, [&] { return !sending_; });
}

namespace {

// Writes all of bytes to the (non-blocking) master, waiting while the
// terminal's queue is full for as long as keep_going() holds; false when the
// write fails or keep_going() no longer holds.
template <class F> bool write_all(int fd, const uint8_t* bytes, size_t n, F keep_going) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, bytes + done, n - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (!keep_going())
            return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 2);
    }
    return true;
}

} // namespace

void Device::send(const Bytes& bytes) {
    if (!bytes.empty() && !write_all(master_, bytes.data(), bytes.size(), [] { return true; }))
        throw std::runtime_error("device write failed");
}

Bytes Device::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void Device::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
    armed_ = false;
}

bool Device::wait_received(size_t n, Ms limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return log_.size() >= n; });
}

bool Device::wait_answered(Ms limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !armed_; });
}

void Device::run() {
    for (;;) {
        Bytes reply, unit;
        Ms first_delay{0}, gap{0}, flood_for{0}, linger{0};
        bool vanish = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
            if (armed_ && log_.size() >= arm_at_) {
                reply = reply_;
                first_delay = first_delay_;
                gap = gap_;
                unit = flood_unit_;
                flood_for = flood_for_;
                vanish = vanish_;
                linger = linger_;
                sending_ = true;
            }
        }
        if (!reply.empty() || first_delay.count() > 0 || !unit.empty() || vanish) {
            // A reply goes on while it stays armed (stop_answering ends it).
            const auto still_armed = [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                return armed_ && !stop_;
            };
            std::this_thread::sleep_for(first_delay);
            std::chrono::steady_clock::time_point last{};
            Ms widest{0};
            for (size_t i = 0; i < reply.size() && still_armed(); ++i) {
                if (i > 0)
                    std::this_thread::sleep_for(gap);
                if (!write_all(master_, &reply[i], 1, still_armed))
                    break;
                const auto now = std::chrono::steady_clock::now();
                if (i > 0)
                    widest = std::max(widest, std::chrono::duration_cast<Ms>(now - last));
                last = now;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                widest_gap_ = widest;
            }
            if (!unit.empty()) {
                Bytes chunk;
                while (chunk.size() < 256)
                    chunk.insert(chunk.end(), unit.begin(), unit.end());
                const auto end = std::chrono::steady_clock::now() + flood_for;
                const auto flooding = [&] {
                    return std::chrono::steady_clock::now() < end && still_armed();
                };
                while (flooding()) {
                    if (!write_all(master_, chunk.data(), chunk.size(), flooding))
                        break;
                }
            }
            if (vanish) {
                std::this_thread::sleep_for(linger);
                ::close(master_);
                master_ = -1;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            armed_ = false;
            sending_ = false;
            changed_.notify_all();
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (armed_ && log_.size() >= arm_at_) { // an empty reply: silence
                armed_ = false;
            }
            sending_ = false;
            changed_.notify_all();
        }
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 2) <= 0 || (p.revents & POLLIN) == 0) {
            if ((p.revents & (POLLHUP | POLLNVAL)) != 0)
                std::this_thread::sleep_for(Ms(2)); // port side gone: idle
            continue;
        }
        uint8_t buf[4096];
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        log_.insert(log_.end(), buf, buf + n);
        changed_.notify_all();
    }
}

} // namespace tolvex::test
