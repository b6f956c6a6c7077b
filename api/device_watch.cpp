#include "api/device_watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "api/device_list.h"
#include "api/watch_os.h"

namespace tolvex::watch {

namespace {

// One run of the watch, from start to the end of its thread.
struct Session {
    tolvex_watch_fn fn = nullptr;
    void* context = nullptr;
    const watch_os::Backend* os = nullptr;

    // Raised by stop; read by the thread before every callback.
    std::atomic<bool> stopping{false};

    // The source while it is open: wake is called on it under `source_mu`,
    // and the thread takes it away under the same lock before closing it.
    std::mutex source_mu;
    watch_os::Source* source = nullptr;

    // The start's answer: 0 until the thread has tried to open the source,
    // then 1 or -1.
    std::mutex opened_mu;
    std::condition_variable opened_cv;
    int opened = 0;

    std::thread thread;
    // The devices reported present, in the order they arrived.
    std::vector<tolvex_device_entry> held;

    void request_stop() {
        std::lock_guard<std::mutex> lock(source_mu);
        stopping.store(true);
        if (source != nullptr)
            os->wake(source);
    }
};

// Host-side start and stop, one at a time; `current` is the session running
// or ended by its own callback and not yet collected.
std::mutex control_mu;
Session* current = nullptr;

// Set on the watch's own thread, so that start and stop know they are
// called from its callback.
thread_local Session* own_session = nullptr;

// Paths compare without regard to case: Windows names one interface in
// either case.
bool same_path(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
        if (x == '\0')
            return true;
    }
}

bool same_device(const tolvex_device_entry& x, const tolvex_device_entry& y) {
    const tolvex_device_info& a = x.info;
    const tolvex_device_info& b = y.info;
    return a.kind == b.kind && a.vendor_id == b.vendor_id && a.product_id == b.product_id &&
           same_path(a.path, b.path) &&
           std::strncmp(a.serial_number, b.serial_number, sizeof a.serial_number) == 0 &&
           std::strncmp(x.id, y.id, sizeof x.id) == 0;
}

// The host gets the entry's first member: a host of 2.1 reaches the stable
// id through the entry.
void report(Session* s, int event, const tolvex_device_entry& entry) {
    if (!s->stopping.load())
        s->fn(s->context, event, &entry.info);
}

void arrive(Session* s, const tolvex_device_entry& d) {
    s->held.push_back(d);
    report(s, TOLVEX_ARRIVED, s->held.back());
}

// Reports and forgets the held device at `i`.
void leave(Session* s, size_t i) {
    const tolvex_device_entry d = s->held[i];
    s->held.erase(s->held.begin() + static_cast<std::ptrdiff_t>(i));
    report(s, TOLVEX_LEFT, d);
}

void compare_all(Session* s) {
    const std::vector<tolvex_device_entry> now = listed_entries();
    for (size_t i = s->held.size(); i-- > 0;) {
        bool still = false;
        for (const tolvex_device_entry& d : now)
            still = still || same_device(d, s->held[i]);
        if (!still)
            leave(s, i);
    }
    for (const tolvex_device_entry& d : now) {
        bool known = false;
        for (const tolvex_device_entry& h : s->held)
            known = known || same_device(d, h);
        if (!known)
            arrive(s, d);
    }
}

// The held device of that kind at `node`; held.size() when none.
size_t held_at(const Session* s, int kind, const char* node) {
    for (size_t i = 0; i < s->held.size(); ++i)
        if (s->held[i].info.kind == kind && same_path(s->held[i].info.path, node))
            return i;
    return s->held.size();
}

void take(Session* s, const watch_os::Event& e) {
    if (e.change == watch_os::Change::unknown || e.node[0] == '\0') {
        compare_all(s);
        return;
    }
    const size_t at = held_at(s, e.kind, e.node);
    if (e.change == watch_os::Change::left) {
        if (at < s->held.size())
            leave(s, at);
        return;
    }
    for (const tolvex_device_entry& d : listed_entries()) {
        if (d.info.kind != e.kind || !same_path(d.info.path, e.node))
            continue;
        if (at < s->held.size()) {
            if (same_device(s->held[at], d))
                return;
            leave(s, at);
        }
        arrive(s, d);
        return;
    }
}

void run(Session* s) {
    own_session = s;
    watch_os::Source* source = nullptr;
    const Status opened = s->os->open(&source);
    {
        std::lock_guard<std::mutex> lock(s->source_mu);
        s->source = opened.ok() ? source : nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(s->opened_mu);
        s->opened = opened.ok() ? 1 : -1;
    }
    s->opened_cv.notify_all();
    if (!opened.ok())
        return;

    // A listing holds strings in the standard containers: a failed
    // allocation ends the watch rather than the process.
    try {
        compare_all(s);
        watch_os::Event events[watch_os::max_events];
        while (!s->stopping.load()) {
            int32_t error = 0;
            const int n = s->os->wait(source, events, watch_os::max_events, &error);
            if (n < 0)
                break;
            for (int i = 0; i < n && !s->stopping.load(); ++i)
                take(s, events[i]);
        }
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> lock(s->source_mu);
        s->source = nullptr;
    }
    s->os->close(source);
}

// Ends `s` (from a thread other than its own) and frees it.
void collect(Session* s) {
    s->request_stop();
    if (s->thread.joinable())
        s->thread.join();
    delete s;
}

} // namespace

std::vector<tolvex_device_entry> listed_entries() {
    std::vector<tolvex_device_entry> all(16);
    for (;;) {
        const int n = list_devices(nullptr, all.data(), static_cast<int>(all.size()));
        if (n < 0)
            return {};
        if (static_cast<size_t>(n) <= all.size()) {
            all.resize(static_cast<size_t>(n));
            return all;
        }
        all.resize(static_cast<size_t>(n) + 8);
    }
}

int start(tolvex_watch_fn fn, void* context) {
    if (fn == nullptr)
        return MSR_ERR_ARGUMENT;
    if (own_session != nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(control_mu);
    if (current != nullptr) {
        if (!current->stopping.load())
            return 0;
        collect(current);
        current = nullptr;
    }
    Session* s = nullptr;
    try {
        s = new Session;
        s->fn = fn;
        s->context = context;
        s->os = &watch_os::backend();
        s->thread = std::thread(run, s);
    } catch (...) {
        delete s;
        return 0;
    }
    int opened = 0;
    {
        std::unique_lock<std::mutex> wait(s->opened_mu);
        // wait_until on the steady clock rather than wait(): GCC 12 gave
        // condition_variable::wait a newer symbol version (GLIBCXX_3.4.30),
        // which would make the library need a newer C++ runtime than the
        // systems of its Linux wheel's manylinux tag have.
        while (s->opened == 0)
            s->opened_cv.wait_until(wait, std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(100));
        opened = s->opened;
    }
    if (opened < 0) {
        collect(s);
        return 0;
    }
    current = s;
    return 1;
}

void stop() {
    if (own_session != nullptr) {
        own_session->request_stop();
        return;
    }
    std::lock_guard<std::mutex> lock(control_mu);
    if (current != nullptr) {
        collect(current);
        current = nullptr;
    }
}

} // namespace tolvex::watch
