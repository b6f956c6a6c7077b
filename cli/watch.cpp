#include "cli/watch.h"

#include "cli/json_out.h"
#include "cli/ops.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <utility>

namespace tolvex::cli {

namespace {

// What the library's thread hands over; the main thread prints it.
struct Inbox {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::pair<int, tolvex_device_info>> events;
};

void TOLVEX_CALL take(void* context, int event, const tolvex_device_info* info) {
    Inbox* in = static_cast<Inbox*>(context);
    {
        std::lock_guard<std::mutex> lock(in->mu);
        in->events.emplace_back(event, *info);
    }
    in->ready.notify_one();
}

std::string event_word(int event) {
    return event == TOLVEX_ARRIVED ? "arrived" : "left";
}

} // namespace

std::string device_line(const tolvex_device_info& d) {
    std::string line = d.name;
    if (d.description[0] != '\0')
        line += "  " + std::string(d.description);
    if (d.vendor_id >= 0) {
        char ids[32];
        std::snprintf(ids, sizeof ids, "  [%04x:%04x]", d.vendor_id, d.product_id);
        line += ids;
    }
    if (d.serial_number[0] != '\0')
        line += "  serial " + std::string(d.serial_number);
    if (d.hardware_id[0] != '\0')
        line += "  (" + std::string(d.hardware_id) + ")";
    return line;
}

int run_list_watch(bool json, const std::atomic<bool>& interrupted) {
    Inbox in;
    if (tolvex_watch_start(&take, &in) != 1) {
        std::fputs("tolvex: cannot watch for devices: this system gives no device notices\n",
                   stderr);
        return 1;
    }
    std::unique_lock<std::mutex> lock(in.mu);
    while (!interrupted.load()) {
        // The interrupt only sets a flag: look at it now and then.
        in.ready.wait_for(lock, std::chrono::milliseconds(100), [&] { return !in.events.empty(); });
        while (!in.events.empty()) {
            const auto [event, info] = in.events.front();
            in.events.pop_front();
            lock.unlock();
            if (json) {
                Candidate c;
                c.info = info;
                Json doc;
                doc["ok"] = true;
                doc["command"] = "list";
                doc["event"] = event_word(event);
                doc["device"] = device_json(c);
                std::puts(doc.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
            } else {
                std::printf("%-8s %s\n", event_word(event).c_str(), device_line(info).c_str());
            }
            std::fflush(stdout);
            lock.lock();
        }
    }
    lock.unlock();
    tolvex_watch_stop();
    return 0;
}

} // namespace tolvex::cli
