#include "tests/support/scripted_channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/link_control.h"

namespace tolvex::test {

Channel& dc() {
    return default_link().channel;
}

Bytes B(std::initializer_list<int> values) {
    Bytes bytes;
    for (int v : values)
        bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

Bytes S(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes Z(const std::string& text) {
    return S(text) + B({0});
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace tolvex::test

using tolvex::test::Bytes;

extern const tolvex::Transport scripted_transport;

namespace {

struct State {
    Bytes waiting;
    size_t taken = 0;
    Bytes next_answer;
    bool has_answer = false;
    bool fail_sends = false;
    bool fixed_pending = false;
    int pending_value = 0;
    int pending_calls = 0;
    std::vector<Bytes> sent;
    std::vector<uint32_t> receives;
    std::vector<uint32_t> wait_limits;
};

State& state() {
    static State s;
    return s;
}

} // namespace

namespace tolvex::test::scripted_channel {

void reset() {
    state() = State{};
    tolvex::install_transport(tolvex::transport_serial, &scripted_transport);
}

void arrive(const Bytes& bytes) {
    State& s = state();
    s.waiting.insert(s.waiting.end(), bytes.begin(), bytes.end());
}

void answer(const Bytes& bytes) {
    state().next_answer = bytes;
    state().has_answer = true;
}

void fail_sends(bool fail) {
    state().fail_sends = fail;
}

void set_pending(int value) {
    state().fixed_pending = true;
    state().pending_value = value;
}

void clear_pending() {
    state().fixed_pending = false;
}

const std::vector<Bytes>& sent() {
    return state().sent;
}
const std::vector<uint32_t>& receives() {
    return state().receives;
}
const std::vector<uint32_t>& wait_limits() {
    return state().wait_limits;
}
int pending_calls() {
    return state().pending_calls;
}

size_t taken() {
    return state().taken;
}

Bytes left() {
    const State& s = state();
    return Bytes(s.waiting.begin() + static_cast<std::ptrdiff_t>(s.taken), s.waiting.end());
}

} // namespace tolvex::test::scripted_channel

namespace {

using tolvex::Status;
using tolvex::status_ok;

const Status failed = tolvex::status_failure(tolvex::StatusCode::io_failed, "scripted failure");

// The scripted exchange is the test's one: no link keeps a state of it.
void* scripted_create() {
    static int token;
    return &token;
}

void scripted_destroy(void*) {}

Status scripted_open(void*, const tolvex::OpenTarget&) {
    return status_ok();
}

void scripted_close(void*) {}

Status scripted_send(void*, uint32_t count, const uint8_t* bytes) {
    State& s = state();
    if (count > 512 || (count != 0 && bytes == nullptr)) {
        // Past the command's buffer: a fault of the library, which ends the
        // test (or the fuzzer) here.
        std::fprintf(stderr, "scripted channel: a send of %u bytes from %p\n",
                     static_cast<unsigned>(count), static_cast<const void*>(bytes));
        std::abort();
    }
    s.sent.emplace_back(bytes, bytes + count);
    s.waiting.clear();
    s.taken = 0;
    if (s.fail_sends)
        return failed;
    if (s.has_answer) {
        s.waiting = s.next_answer;
        s.has_answer = false;
    }
    return status_ok();
}

Status scripted_receive(void*, uint32_t count, uint8_t* dest, uint32_t wait_limit_ms) {
    State& s = state();
    s.receives.push_back(count);
    s.wait_limits.push_back(wait_limit_ms);
    const size_t available = s.waiting.size() - s.taken;
    if (count > available) {
        // A short read places what did arrive, as a serial read does: a
        // caller that receives straight into an output would show it.
        if (available > 0)
            std::memcpy(dest, s.waiting.data() + s.taken, available);
        s.taken = s.waiting.size();
        return failed;
    }
    if (count > 0)
        std::memcpy(dest, s.waiting.data() + s.taken, count);
    s.taken += count;
    return status_ok();
}

int scripted_pending(void*) {
    State& s = state();
    ++s.pending_calls;
    if (s.fixed_pending)
        return s.pending_value;
    return static_cast<int>(s.waiting.size() - s.taken);
}

} // namespace

// Scripted bytes are there at once: the reply budget's deadline is that of
// the fastest link.
uint32_t scripted_byte_ms(void*) {
    return 1;
}

const tolvex::Transport scripted_transport = {"scripted",       scripted_create,  scripted_destroy,
                                              scripted_open,    scripted_close,   scripted_send,
                                              scripted_receive, scripted_pending, scripted_byte_ms};
