#include "api/link_object.h"

#include "base/open_error.h"
#include "base/wipe.h"

#include <new>
#include <thread>

namespace tolvex::link_object {

namespace {

using Clock = std::chrono::steady_clock;

void settle(tolvex_link& link) {
    if (link.settle_until == Clock::time_point{})
        return;
    std::this_thread::sleep_until(link.settle_until);
    link.settle_until = Clock::time_point{};
}

void to_host(void* context, const char* line) {
    tolvex_link* link = static_cast<tolvex_link*>(context);
    link->trace_fn(link->trace_context, line);
}

} // namespace

tolvex_link* make() {
    return new (std::nothrow) tolvex_link;
}

void destroy(tolvex_link* link) {
    if (link == nullptr)
        return;
    close(*link);
    forget_read_back(*link);
    link_release(link->core);
    delete link;
}

Call::Call(tolvex_link& link, bool waits) : link_(link), lock_(link.call_mutex) {
    // Active before the settling sleep: a cancel that comes during it is
    // this call's.
    {
        std::lock_guard<std::mutex> wait_lock(link_.wait_mutex);
        link_.active = true;
    }
    if (!waits) {
        settle(link_);
        return;
    }
    // A call that waits for a card may be cancelled while the last reset
    // settles: it then sends nothing (its caller returns at once), and the
    // reset keeps its time for the next call.
    if (link_.settle_until == Clock::time_point{})
        return;
    sleep_until(link_, link_.settle_until);
    if (!cancel_requested(link_))
        link_.settle_until = Clock::time_point{};
}

Call::~Call() {
    std::lock_guard<std::mutex> wait_lock(link_.wait_mutex);
    link_.active = false;
    link_.cancelled = false;
}

Status open(tolvex_link& link, int kind, const OpenTarget& target) {
    return link_open_target(link.core, kind, target);
}

void forget_read_back(tolvex_link& link) {
    wipe(link.read_back_text, sizeof link.read_back_text);
    wipe(link.read_back_raw, sizeof link.read_back_raw);
    link.read_back = tolvex_link::ReadBack::none;
}

void close(tolvex_link& link) {
    settle(link);
    link_close(link.core);
}

int open_error(tolvex_link& link, char* text, int text_size) {
    return tolvex::open_error(link.core.last_open, link.core.last_name, text, text_size);
}

void reset_sent(tolvex_link& link) {
    // Over HID a feature report has reached the device when it returns.
    if (link.core.channel.kind == transport_hid)
        return;
    const unsigned baud = link.baud > 0 ? link.baud : 9600;
    const unsigned bits = 2 * 10; // two bytes, start and stop bits
    link.settle_until = Clock::now() + std::chrono::milliseconds(50 + bits * 1000 / baud);
}

bool cancel_requested(tolvex_link& link) {
    std::lock_guard<std::mutex> lock(link.wait_mutex);
    return link.cancelled;
}

void sleep_until(tolvex_link& link, Clock::time_point until) {
    std::unique_lock<std::mutex> lock(link.wait_mutex);
    link.wake.wait_until(lock, until, [&] { return link.cancelled; });
}

void cancel(tolvex_link& link) {
    std::lock_guard<std::mutex> lock(link.wait_mutex);
    if (!link.active)
        return;
    link.cancelled = true;
    link.wake.notify_all();
}

bool trace_file(tolvex_link& link, const char* path, int flags) {
    return link.tracer.to_file(path, flags);
}

void trace_callback(tolvex_link& link, tolvex_trace_fn fn, void* context, int flags) {
    if (fn == nullptr) {
        link.tracer.to_callback(nullptr, nullptr, 0);
        return;
    }
    link.trace_fn = fn;
    link.trace_context = context;
    link.tracer.to_callback(&to_host, &link, flags);
}

} // namespace tolvex::link_object
