#include "emu/server_thread.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace tolvex::emu {

std::uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

ServerThread::~ServerThread() {
    stop();
    close();
}

bool ServerThread::open(std::string& error) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe2: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void ServerThread::start(std::function<void()> body) {
    quit_ = false;
    thread_ = std::thread(std::move(body));
}

void ServerThread::stop() {
    if (thread_.joinable()) {
        quit_ = true;
        wake();
        thread_.join();
    }
}

void ServerThread::close() {
    for (int& fd : wake_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void ServerThread::wake() {
    if (wake_[1] >= 0) {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_[1], &c, 1);
    }
}

void ServerThread::drain() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
}

} // namespace tolvex::emu
