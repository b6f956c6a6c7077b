// Test helpers for the serial link on Linux: a pseudo-terminal whose slave
// side is the port under test, and a scripted device on its master side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <termios.h>
#include <thread>
#include <vector>

#include "tests/support/clock.h"
#include "tests/support/process_counts.h"
#include "tests/support/serial_peer.h"

namespace tolvex::test {

using Bytes = std::vector<uint8_t>;
using Ms = std::chrono::milliseconds;

// A pseudo-terminal pair in raw mode. The test keeps its own slave
// descriptor open for the pair's whole life: without it the master reads
// EIO whenever the port under test is closed. The test never reads from it
// (it shares the port's input queue), it only looks at the line settings.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path; // "/dev/pts/N"

    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    std::string under_dev() const; // "pts/N"
    termios attrs() const;
    void set_attrs(const termios& t) const;
    // Bytes waiting in the port's input queue.
    int queued_for_port() const;
    void close_master();
};

// The descriptor, other than `except`, that is open on `path`; -1 if none.
int descriptor_on(const std::string& path, int except);

// The line speed of a terminal as the driver reports it (termios2, so any
// rate shows, not only the B-constants).
struct LineSpeed {
    uint32_t in;
    uint32_t out;
};
LineSpeed line_speed(int fd);

// A device on the master side of a Pty: logs every byte the port sends and,
// once armed, answers a command with a scripted reply. The scripted serial
// peer (serial_peer.h) runs on a thread of the device's own.
class Device {
  public:
    explicit Device(int master);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Once `frame_bytes` more bytes have come from the port, sends `reply`:
    // the first byte after `first_delay`, each further one `gap` later.
    void answer(size_t frame_bytes, Bytes reply, Ms first_delay = Ms(0), Ms gap = Ms(0));
    // Once `frame_bytes` more bytes have come, sends `reply` and then
    // `unit` over and over, as fast as the port takes it, for `duration`.
    void flood(size_t frame_bytes, Bytes reply, Bytes unit, Ms duration);
    // Once `frame_bytes` more bytes have come, sends `reply` and `linger`
    // later hangs up: closes the master side, which the owner of the Pty
    // must then forget.
    void answer_and_vanish(size_t frame_bytes, Bytes reply, Ms linger);
    // Ends a reply being sent, and returns once nothing more goes out.
    void stop_answering();
    // The longest time between two bytes of the last reply sent in full or
    // ended: how well a reply's pace was kept.
    Ms widest_gap();
    // Sends bytes at once, unasked.
    void send(const Bytes& bytes);
    // Everything received since the last clear().
    Bytes received();
    void clear();
    // true once at least n bytes have been received, within `limit`.
    bool wait_received(size_t n, Ms limit = Ms(2000));
    // true once the armed reply has gone out in full, within `limit`.
    bool wait_answered(Ms limit = Ms(2000));

  private:
    void arm(size_t frame_bytes, std::deque<SerialPeer::Step> then);
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    SerialPeer peer_; // guarded by mutex_
    bool stop_ = false;
    std::thread thread_;
};

} // namespace tolvex::test
