#define TOLVEX_BUILDING 1
#include "api/reopen.h"

#include "api/device_list.h"
#include "api/device_watch.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tolvex::reopen {

namespace {

using Clock = std::chrono::steady_clock;

// How often the wait looks for the reader again. The thread sleeps in
// between; a cancel wakes it at once.
constexpr auto look_step = std::chrono::milliseconds(50);

bool same(const char* a, const char* b) {
    return std::strncmp(a, b, TOLVEX_NAME_SIZE) == 0;
}

} // namespace

void remember(tolvex_link& link) {
    link.id[0] = '\0';
    try {
        const std::vector<tolvex_device_entry> all = watch::listed_entries();
        const tolvex_device_entry* chosen = nullptr;
        int readers = 0;
        for (const tolvex_device_entry& e : all) {
            if (same(e.info.name, link.device) || same(e.info.path, link.device) ||
                same(e.id, link.device))
                chosen = &e;
            readers += e.info.kind == TOLVEX_DEVICE_HID ? 1 : 0;
        }
        if (chosen == nullptr && same(link.device, "HID") && readers == 1)
            for (const tolvex_device_entry& e : all)
                if (e.info.kind == TOLVEX_DEVICE_HID)
                    chosen = &e;
        if (chosen != nullptr)
            std::snprintf(link.id, sizeof link.id, "%s", chosen->id);
    } catch (...) {
        link.id[0] = '\0';
    }
}

} // namespace tolvex::reopen

extern "C" int TOLVEX_CALL tolvex_reopen(tolvex_link* link, int timeout_ms) {
    using namespace tolvex;
    using reopen::Clock;
    if (link == nullptr)
        return MSR_ERR_ARGUMENT;
    link_object::Call call(*link);
    link_object::forget_read_back(*link);
    if (link->id[0] == '\0')
        return TOLVEX_NO_DEVICE;
    link_object::close(*link);
    const Clock::time_point deadline = timeout_ms < 0
                                           ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        tolvex_device_entry e;
        bool found = false;
        try {
            found = find_device(link->id, &e);
        } catch (...) {
            found = false;
        }
        // The node may be listed before it can be opened (its permissions
        // not set yet, the device not answering yet): looked at again.
        char error[TOLVEX_NAME_SIZE];
        if (found && open_on_link(*link, e.info.name, link->baud, error, sizeof error) == MSR_OK)
            return MSR_OK;
        if (link_object::cancel_requested(*link))
            return TOLVEX_CANCELLED;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return TOLVEX_NO_DEVICE;
        link_object::sleep_until(
            *link, deadline - now < reopen::look_step ? deadline : now + reopen::look_step);
    }
}
