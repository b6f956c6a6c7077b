// An emulated reader served in-process on a pseudo-terminal, on a thread
// of its own, with a log of the frames the host sent it: what the link
// tests open as serial ports, several at once. POSIX.
#pragma once

#include "emu/control.h"
#include "emu/pty_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::test {

using Device = emu::Device;

// One emulated reader on a pseudo-terminal, served on a thread of its own,
// with a log of the frames the host sent it.
class PtyReader {
  public:
    PtyReader() {
        std::string error;
        ok_ = server_.open(false, error);
        EXPECT_TRUE(ok_) << error;
        if (!ok_)
            return;
        server_.with_device([&](Device& d) {
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(emu::track_from_text(i + 1, card_text[i], d.card().tracks[i]));
            d.set_trace([this](bool from_host, const uint8_t* data, size_t n) {
                if (!from_host)
                    return;
                std::lock_guard<std::mutex> lock(log_mutex_);
                log_.insert(log_.end(), data, data + n);
            });
        });
        thread_ = std::thread([this] {
            std::string e;
            server_.run(e);
        });
    }
    ~PtyReader() {
        if (!ok_)
            return;
        server_.stop();
        thread_.join();
    }
    const std::string& port() const { return server_.data_path(); }
    template <class F> void with_device(F&& f) { server_.with_device(f); }
    // A request of the emulator's control language (emu/control.h); its
    // answer, "ok" when it was applied.
    std::string control(const std::string& line) {
        std::string answer;
        server_.with_device([&](Device& d) { answer = emu::apply_control(d, line); });
        return answer;
    }

    // Whether the host's bytes so far hold ESC `command`.
    bool received(uint8_t command) {
        std::lock_guard<std::mutex> lock(log_mutex_);
        for (size_t i = 0; i + 1 < log_.size(); ++i)
            if (log_[i] == 0x1B && log_[i + 1] == command)
                return true;
        return false;
    }
    void clear_log() {
        std::lock_guard<std::mutex> lock(log_mutex_);
        log_.clear();
    }
    // Waits up to `ms` for ESC `command`.
    bool wait_received(uint8_t command, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!received(command)) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    emu::Pending pending() {
        emu::Pending p = emu::Pending::none;
        server_.with_device([&](Device& d) { p = d.pending(); });
        return p;
    }

    // The card every reader holds at the start.
    static constexpr const char* card_text[3] = {
        "%B4000001234567899^TOLVEX/LINKS^2912101?",
        ";4000001234567899=2912101?",
        ";011234567890123456789=1234?",
    };

  private:
    emu::PtyServer server_;
    std::thread thread_;
    bool ok_ = false;
    std::mutex log_mutex_;
    std::vector<uint8_t> log_;
};

} // namespace tolvex::test
