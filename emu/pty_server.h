// Serves a Device on pseudo-terminals: a data line that the host opens as
// its serial port and, when asked for, a control line that takes the
// requests of emu/control.h, one per line, and answers each with one line.
// A Windows test under Wine opens both as COM ports; a Linux test can use
// the server in-process and reach the device directly with with_device().
//
// The server applies each reply's timing (delay, pause inside), swipes
// after swipe_after_ms when an operation waits for a card, and keeps its
// own descriptor of each terminal's slave open so that the host closing
// and reopening the port never hangs the line up.
//
// One implementation, pty_server_posix.cpp; the class holds no OS type.
#pragma once

#include "emu/device.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace tolvex::emu {

class PtyServer {
  public:
    PtyServer();
    ~PtyServer(); // stops nothing by itself: stop() and join first
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Creates the data terminal, and the control terminal when `control`.
    bool open(bool control, std::string& error);

    // Makes `link` a symbolic link to the data (or control) terminal's
    // slave; an existing symbolic link there is replaced, any other file is
    // refused. Links are removed again when the server is destroyed.
    bool make_link(const std::string& link, bool control, std::string& error);

    const std::string& data_path() const { return data_path_; }
    const std::string& control_path() const { return control_path_; }

    // When not 0: an operation that waits for a card gets a swipe of the
    // held card this many milliseconds after it began waiting.
    uint32_t swipe_after_ms = 0;

    // When not 0: the device listens at this baud rate only. Bytes the host
    // sends while its end of the line is set to another rate are dropped,
    // as a UART at the wrong rate hears only noise, so the host sees no
    // answer until it uses this rate.
    uint32_t baud = 0;

    // Serves until stop(). false with a message when a terminal fails.
    bool run(std::string& error);

    // Ends run() soon; callable from any thread and from a signal handler.
    void stop();

    // Runs f(device) serialised with the serving loop, then lets the loop
    // send whatever replies f produced.
    template <class F> auto with_device(F&& f) -> decltype(f(std::declval<Device&>())) {
        struct Wake {
            PtyServer* s;
            ~Wake() { s->wake(); }
        } wake{this};
        std::lock_guard<std::mutex> lock(mutex_);
        return f(device_);
    }

  private:
    void wake();

    Device device_;
    std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    int data_master_ = -1, data_slave_ = -1;
    int control_master_ = -1, control_slave_ = -1;
    int wake_read_ = -1, wake_write_ = -1;
    std::string data_path_, control_path_;
    std::string data_link_, control_link_;
};

} // namespace tolvex::emu
