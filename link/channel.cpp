#include "link/channel.h"

#include "base/transport.h"
#include "link/link_control.h"

namespace tolvex {

namespace {

using Clock = std::chrono::steady_clock;

// The fixed part of every reply deadline, as for a single receive.
constexpr uint32_t reply_constant_ms = 100;

// A receive the budget refuses: traced as one that gave up.
int given_up(Channel& ch, uint32_t count) {
    ch.tracer->received(nullptr, count, false);
    return 0;
}

} // namespace

// Each operation looks at the channel's kind afresh: the transport of the
// link last asked for serves it, whatever is open.
int comm_send(Channel& ch, uint32_t count, const uint8_t* bytes) {
    ch.budget.open = false;
    const int ok = status_flag(transport_for(ch.kind).send(ch.state[ch.kind], count, bytes));
    ch.tracer->sent(bytes, count, ok != 0);
    return ok;
}

int comm_receive(Channel& ch, uint32_t count, uint8_t* dest) {
    uint32_t wait_limit_ms = no_wait_limit;
    Channel::Budget& budget = ch.budget;
    if (budget.open && count != 0) {
        if (count > reply_max_bytes - budget.taken)
            return given_up(ch, count);
        const auto now = Clock::now();
        if (now >= budget.deadline)
            return given_up(ch, count);
        wait_limit_ms = static_cast<uint32_t>(
            std::chrono::ceil<std::chrono::milliseconds>(budget.deadline - now).count());
        // Counted whether or not the receive succeeds: a short read has
        // taken what arrived.
        budget.taken += count;
    }
    const int ok =
        status_flag(transport_for(ch.kind).receive(ch.state[ch.kind], count, dest, wait_limit_ms));
    ch.tracer->received(dest, count, ok != 0);
    return ok;
}

int comm_pending(Channel& ch) {
    return transport_for(ch.kind).pending(ch.state[ch.kind]);
}

void comm_reply_begin(Channel& ch) {
    const uint64_t t = transport_for(ch.kind).byte_ms(ch.state[ch.kind]);
    ch.budget.open = true;
    ch.budget.taken = 0;
    ch.budget.deadline =
        Clock::now() + std::chrono::milliseconds(reply_constant_ms + t * reply_max_bytes);
}

void comm_reply_end(Channel& ch) {
    ch.budget.open = false;
}

} // namespace tolvex
