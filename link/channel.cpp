#include "link/channel.h"

#include <chrono>

#include "base/trace.h"
#include "link/link_control.h"

namespace tolvex {

int use_hid = 0;

namespace {

using Clock = std::chrono::steady_clock;

// The fixed part of every reply deadline, as for a single receive.
constexpr uint32_t reply_constant_ms = 100;

// The budget of the poll in progress (see channel.h).
struct Budget {
    bool open = false;
    uint32_t taken = 0;
    Clock::time_point deadline{};
};
Budget budget;

// A receive the budget refuses: traced as one that gave up.
int given_up(uint32_t count) {
    trace::received(nullptr, count, false);
    return 0;
}

} // namespace

// Each operation looks at use_hid afresh: the transport of the link last
// asked for serves it, whatever is open.
int comm_send(uint32_t count, const uint8_t* bytes) {
    budget.open = false;
    const int ok = status_flag(transport_for(use_hid).send(count, bytes));
    trace::sent(bytes, count, ok != 0);
    return ok;
}

int comm_receive(uint32_t count, uint8_t* dest) {
    uint32_t wait_limit_ms = no_wait_limit;
    if (budget.open && count != 0) {
        if (count > reply_max_bytes - budget.taken)
            return given_up(count);
        const auto now = Clock::now();
        if (now >= budget.deadline)
            return given_up(count);
        wait_limit_ms = static_cast<uint32_t>(
            std::chrono::ceil<std::chrono::milliseconds>(budget.deadline - now).count());
        // Counted whether or not the receive succeeds: a short read has
        // taken what arrived.
        budget.taken += count;
    }
    const int ok = status_flag(transport_for(use_hid).receive(count, dest, wait_limit_ms));
    trace::received(dest, count, ok != 0);
    return ok;
}

int comm_pending() {
    return transport_for(use_hid).pending();
}

void comm_reply_begin() {
    const uint64_t t = transport_for(use_hid).byte_ms();
    budget.open = true;
    budget.taken = 0;
    budget.deadline =
        Clock::now() + std::chrono::milliseconds(reply_constant_ms + t * reply_max_bytes);
}

void comm_reply_end() {
    budget.open = false;
}

} // namespace tolvex
