// The emulated card reader as the stand-in's pipe server sees it: feature
// reports in, input reports out when their time has come, and the
// emulator's control lines. Portable; not thread-safe (the server calls it
// under its own lock). Times are the server's milliseconds on a monotonic
// clock. Only the constructor throws (out of memory); the operations catch
// what the model throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvex::test::standin {

class EmuBackend {
  public:
    EmuBackend();
    ~EmuBackend();
    EmuBackend(const EmuBackend&) = delete;
    EmuBackend& operator=(const EmuBackend&) = delete;

    // One feature report as the host wrote it, report ID byte first.
    void feature_report(const uint8_t* report, std::size_t length, uint64_t now_ms);
    // Runs one control line of the emulator's control language; the answer
    // is "ok" or begins with "error".
    std::string control(const std::string& line, uint64_t now_ms);

    // The next input report that is due (64 bytes, no report ID byte);
    // false when none is.
    bool next_input_report(uint64_t now_ms, uint8_t* report64);
    // Milliseconds until the next input report is due, -1 when none waits.
    int64_t wait_ms(uint64_t now_ms) const;
    // Forgets input reports nobody has taken (a new opener starts clean).
    void drop_input_reports();

  private:
    struct State;
    State* state_;
};

} // namespace tolvex::test::standin
