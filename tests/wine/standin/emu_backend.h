// The emulated card reader as the stand-in's pipe server sees it: feature
// reports in, input reports out, and the control lines of standin_device.h.
// Portable; not thread-safe (the server calls it under its own lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvex::standin {

class EmuBackend {
  public:
    EmuBackend();
    ~EmuBackend();
    EmuBackend(const EmuBackend&) = delete;
    EmuBackend& operator=(const EmuBackend&) = delete;

    // One feature report as the host wrote it, report ID byte first.
    void feature_report(const uint8_t* report, std::size_t length);
    // The next input report for the host (64 bytes, no report ID byte);
    // false when none waits.
    bool next_input_report(uint8_t* report64);
    // Forgets input reports nobody has taken (a new opener starts clean).
    void drop_input_reports();
    // Runs one control line (swipe, card, fault); the answer begins with
    // "ok" or "error".
    std::string control(const std::string& line);

  private:
    struct State;
    State* state_;
};

} // namespace tolvex::standin
