// The fake device notices for tests (see watch_os_fake.h).
#include "tests/support/watch_os_fake.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace tolvex::watch_os {
// The fake's source: one at a time, which is all the watch opens.
struct Source {
    bool woken = false;
};
} // namespace tolvex::watch_os

namespace tolvex::test::watch_fake {

namespace {

using watch_os::Event;
using watch_os::Source;

std::mutex mu;
std::condition_variable changed;
std::deque<Event> queue;
Source the_source;
bool open_now = false;
bool open_fails = false;
int batch_size = watch_os::max_events;
int open_count = 0;
int wait_count = 0;
int blocked = 0;

Status fake_open(Source** out) {
    std::lock_guard<std::mutex> lock(mu);
    *out = nullptr;
    if (open_fails)
        return status_failure(StatusCode::unsupported, "watch");
    the_source.woken = false;
    open_now = true;
    ++open_count;
    *out = &the_source;
    return status_ok();
}

int fake_wait(Source* s, Event* events, int capacity, int32_t*) {
    std::unique_lock<std::mutex> lock(mu);
    ++wait_count;
    ++blocked;
    changed.wait(lock, [s] { return s->woken || !queue.empty(); });
    --blocked;
    int n = 0;
    while (n < capacity && n < batch_size && !queue.empty()) {
        events[n++] = queue.front();
        queue.pop_front();
    }
    if (n == 0)
        s->woken = false;
    return n;
}

void fake_wake(Source* s) {
    std::lock_guard<std::mutex> lock(mu);
    s->woken = true;
    changed.notify_all();
}

void fake_close(Source*) {
    std::lock_guard<std::mutex> lock(mu);
    open_now = false;
}

const watch_os::Backend fake = {"fake", fake_open, fake_wait, fake_wake, fake_close};

} // namespace

void reset() {
    std::lock_guard<std::mutex> lock(mu);
    queue.clear();
    open_fails = false;
    batch_size = watch_os::max_events;
    open_count = 0;
    wait_count = 0;
    watch_os::use_backend(&fake);
}

void uninstall() {
    watch_os::use_backend(nullptr);
}

void post(watch_os::Change change, int kind, const char* node) {
    Event e;
    std::memset(&e, 0, sizeof e);
    e.change = change;
    e.kind = kind;
    std::snprintf(e.node, sizeof e.node, "%s", node != nullptr ? node : "");
    std::lock_guard<std::mutex> lock(mu);
    queue.push_back(e);
    changed.notify_all();
}

void lose_notices() {
    post(watch_os::Change::unknown, 0, "");
}

void fail_open(bool fail) {
    std::lock_guard<std::mutex> lock(mu);
    open_fails = fail;
}

void set_batch(int batch) {
    std::lock_guard<std::mutex> lock(mu);
    batch_size = batch < 1 ? 1 : batch > watch_os::max_events ? watch_os::max_events : batch;
}

bool is_open() {
    std::lock_guard<std::mutex> lock(mu);
    return open_now;
}
int opens() {
    std::lock_guard<std::mutex> lock(mu);
    return open_count;
}
int waits() {
    std::lock_guard<std::mutex> lock(mu);
    return wait_count;
}
int waiting() {
    std::lock_guard<std::mutex> lock(mu);
    return blocked;
}
int queued() {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(queue.size());
}

} // namespace tolvex::test::watch_fake
