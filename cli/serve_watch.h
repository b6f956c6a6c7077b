// The readers the page shows, live: `tolvex serve` runs the library's watch
// (tolvex_watch_start) and keeps what is present and the last events, each
// with a number, for POST /api/devices, a long poll: the page sends the
// number of the last event it has and gets the present devices and the
// events after it, at once when there are some, else when the next comes or
// after a few seconds (within the connection's time for an answer).
#pragma once

#include "cli/json_out.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tolvex.h"

namespace tolvex::serve {

class DeviceBoard {
  public:
    DeviceBoard() = default;
    ~DeviceBoard();
    DeviceBoard(const DeviceBoard&) = delete;
    DeviceBoard& operator=(const DeviceBoard&) = delete;

    // false when the system gives no device notices (the page then shows the
    // listing of the moment, without events).
    bool start();
    void stop();

    // The answer to POST /api/devices with `body` ({"after": N}): waits at
    // most `wait` for an event after N.
    std::string answer(const std::string& body, std::chrono::milliseconds wait);

  private:
    static void TOLVEX_CALL on_event(void* context, int event, const tolvex_device_info* info);

    struct Event {
        std::uint64_t seq;
        std::string event;
        cli::Json device;
    };

    std::mutex mu_;
    std::condition_variable changed_;
    bool watching_ = false;
    std::uint64_t seq_ = 0;
    std::vector<std::pair<std::string, cli::Json>> present_; // by stable id, in arrival order
    std::deque<Event> events_;                               // the last ones
};

} // namespace tolvex::serve
