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

Device::Device(int master)
    : peer_(master, [](int fd) {
          ::close(fd);
          return -1;
      }) {
    peer_.set_strict(false);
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

void Device::arm(size_t frame_bytes, std::deque<SerialPeer::Step> then) {
    std::lock_guard<std::mutex> lock(mutex_);
    SerialPeer::Step skip{SerialPeer::Step::skip, {}, 0, frame_bytes, "skip"};
    then.push_front(skip);
    peer_.set_steps(std::move(then));
}

namespace {

using Step = SerialPeer::Step;

Step trickle(Bytes bytes, Ms gap) {
    return Step{Step::trickle, std::move(bytes), static_cast<int>(gap.count()), 0, "trickle"};
}

Step pause(Ms ms) {
    return Step{Step::pause, {}, static_cast<int>(ms.count()), 0, "pause"};
}

} // namespace

void Device::answer(size_t frame_bytes, Bytes reply, Ms first_delay, Ms gap) {
    std::deque<Step> steps;
    if (first_delay.count() > 0)
        steps.push_back(pause(first_delay));
    if (!reply.empty())
        steps.push_back(trickle(std::move(reply), gap));
    arm(frame_bytes, std::move(steps));
}

void Device::flood(size_t frame_bytes, Bytes reply, Bytes unit, Ms duration) {
    std::deque<Step> steps;
    if (!reply.empty())
        steps.push_back(trickle(std::move(reply), Ms(0)));
    steps.push_back(
        Step{Step::flood, std::move(unit), static_cast<int>(duration.count()), 0, "flood"});
    arm(frame_bytes, std::move(steps));
}

void Device::answer_and_vanish(size_t frame_bytes, Bytes reply, Ms linger) {
    std::deque<Step> steps;
    if (!reply.empty())
        steps.push_back(trickle(std::move(reply), Ms(0)));
    steps.push_back(pause(linger));
    steps.push_back(Step{Step::vanish, {}, 0, 0, "vanish"});
    arm(frame_bytes, std::move(steps));
}

Ms Device::widest_gap() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_.widest_gap();
}

void Device::stop_answering() {
    // Steps run only under the lock: once it is held, nothing is being sent.
    std::lock_guard<std::mutex> lock(mutex_);
    peer_.clear_steps();
}

void Device::send(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bytes.empty() && !peer_.send(bytes))
        throw std::runtime_error("device write failed");
}

Bytes Device::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return peer_.log();
}

void Device::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    peer_.clear_log();
    peer_.clear_steps();
}

bool Device::wait_received(size_t n, Ms limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return peer_.log().size() >= n; });
}

bool Device::wait_answered(Ms limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return peer_.idle(); });
}

void Device::run() {
    for (;;) {
        int fd = -1;
        int wait = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
            peer_.advance();
            changed_.notify_all();
            fd = peer_.master();
            wait = peer_.wait_ms();
        }
        pollfd p{fd, POLLIN, 0};
        const int timeout = wait < 0 || wait > 2 ? 2 : wait;
        if (fd < 0 || (::poll(&p, 1, timeout) > 0 && (p.revents & (POLLHUP | POLLNVAL)) != 0))
            std::this_thread::sleep_for(Ms(2)); // port side gone: idle
    }
}

} // namespace tolvex::test
