// The thread of a server that waits in poll() on its device and on a
// wake-up pipe (the uhid server, the USB gadget servers): the pipe, the
// thread and the order to end, and the clock the servers time their replies
// by, written once.
//
// POSIX; the class holds no OS type.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace tolvex::emu {

// Milliseconds on the monotonic clock (ReplySchedule's times).
std::uint64_t now_ms();

class ServerThread {
  public:
    ServerThread() = default;
    ~ServerThread(); // stop() and close()
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // Makes the wake-up pipe. false with the OS's reason in `error`.
    bool open(std::string& error);
    // Runs `body` on the thread; body loops until quitting().
    void start(std::function<void()> body);
    // Asks the thread to end, wakes it and waits for it.
    void stop();
    // Closes the pipe (after stop()).
    void close();

    // Wakes the thread's poll(); from any thread. A full pipe already holds
    // a wake-up, so none is lost.
    void wake();
    // The pipe's end for the thread's poll(), and what the thread calls once
    // poll() says it is readable.
    int wake_fd() const { return wake_[0]; }
    void drain();
    bool quitting() const { return quit_.load(); }

  private:
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> quit_{false};
};

} // namespace tolvex::emu
