// The scripted far end of a serial line: it sits on the master side of a
// pseudo-terminal whose slave side is the port under test, and runs a
// script of steps against what the port sends. One peer serves both the
// pty tests (through Device, pty.h, which drives it on a thread of its own)
// and tolvex-serial-peer, the program that serves the Windows builds' tests
// under Wine (its control port speaks the step language below).
//
// Steps, run in order:
//   expect HEX      the next bytes the port sends must be these
//   skip N          the next N bytes the port sends, whatever they are
//   reply HEX       send these bytes
//   pause MS        wait before the next step
//   silence         nothing more (bytes received from here on are an error)
//   flood MS HEX    send these bytes over and over, as fast as the port
//                   takes them, for MS milliseconds
//   trickle MS HEX  send these bytes one at a time, MS milliseconds apart
//   vanish          hang up (what that does is the owner's: hang_up)
// Every byte the port sends is also logged. Linux only.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace tolvex::test {

class SerialPeer {
  public:
    using Bytes = std::vector<uint8_t>;
    using Clock = std::chrono::steady_clock;

    struct Step {
        enum Kind { expect, skip, reply, pause, silence, flood, trickle, vanish } kind;
        Bytes bytes;
        int ms = 0;       // pause, flood, trickle
        size_t n = 0;     // skip
        std::string text; // as written, for messages
    };

    // `master` is made non-blocking. `hang_up` runs at a vanish step and
    // gives the descriptor to go on with (-1: none).
    explicit SerialPeer(int master, std::function<int(int)> hang_up = nullptr);

    // Replaces the script with the steps of `list` ("expect 1b61; reply
    // 1b30"); "ok" or "error: ...", which leaves no script.
    std::string load(const std::string& list);
    // Replaces the script; bytes received before it do not count for it.
    void set_steps(std::deque<Step> steps);
    // Reads what the port sent and runs every step that can run now.
    void advance();
    // Milliseconds until a pause ends (1 while flooding), -1 when none runs.
    int wait_ms() const;
    // Runs the script as far as it goes, through its pauses and replies,
    // and through expects as long as bytes keep coming; then "ok" or
    // "error: WHAT" (a mismatch, a step still waiting, bytes after the
    // script), and the script is cleared.
    std::string check();
    // Ends the script (a flood or trickle with it).
    void clear_steps();
    bool idle() const { return steps_.empty(); }
    // Strict (the default): bytes after the end of a script are an error
    // at check(). Not strict: they are only logged.
    void set_strict(bool strict) { strict_ = strict; }

    // Sends bytes at once, unasked; false when the write fails.
    bool send(const Bytes& bytes);
    // The longest time between two bytes of the last trickle.
    std::chrono::milliseconds widest_gap() const;
    // Every byte the port sent since the last clear_log().
    const Bytes& log() const { return log_; }
    void clear_log() { log_.clear(); }
    int master() const { return master_; }

  private:
    void receive();

    int master_;
    std::function<int(int)> hang_up_;
    std::deque<Step> steps_;
    std::deque<uint8_t> input_; // received, not yet taken by a step
    Bytes extra_;               // received after the script ended
    Bytes log_;
    std::string error_;
    bool strict_ = true;
    bool pausing_ = false;
    Clock::time_point pause_end_;
    Bytes chunk_;     // a flood's bytes, repeated
    size_t sent_ = 0; // a trickle's bytes sent so far
    Clock::time_point last_sent_;
    Clock::duration widest_gap_{};
};

// "1b 61" -> {0x1B, 0x61}; false for anything that is not hex pairs.
bool parse_hex(const std::string& text, std::vector<uint8_t>& out);
// {0x1B, 0x61} -> "1b61", "nothing" for none.
std::string hex_text(const std::vector<uint8_t>& bytes);

} // namespace tolvex::test
