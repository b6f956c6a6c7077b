#include "fuzz_channel.h"

#include <cstdlib>
#include <cstring>

#include "link/link_control.h"

namespace {

constexpr uint32_t frame_capacity = 512;

fuzz_channel::Script script;
const uint8_t* waiting = nullptr;
size_t waiting_size = 0;
size_t taken_bytes = 0;
int send_count = 0;
uint8_t last_frame[frame_capacity];
uint32_t last_frame_length = 0;

extern const tolvex::Transport fed_channel;

} // namespace

namespace fuzz_channel {

void reset(const Script& s) {
    tolvex::install_transport(tolvex::transport_serial, &fed_channel);
    script = s;
    waiting = s.waiting;
    waiting_size = s.waiting_size;
    taken_bytes = 0;
    send_count = 0;
    last_frame_length = 0;
}

size_t taken() {
    return taken_bytes;
}
int sends() {
    return send_count;
}
const uint8_t* frame() {
    return last_frame;
}
uint32_t frame_length() {
    return last_frame_length;
}

} // namespace fuzz_channel

namespace {

using tolvex::Status;
using tolvex::status_ok;

const Status failed = tolvex::status_failure(tolvex::StatusCode::io_failed, "fed failure");

Status fed_open(const tolvex::OpenTarget&) {
    return status_ok();
}

void fed_close() {}

Status fed_send(uint32_t count, const uint8_t* bytes) {
    // No command frame is longer than the protocol's frame buffer.
    if (count > frame_capacity || (count != 0 && bytes == nullptr))
        std::abort();
    ++send_count;
    if (count != 0)
        std::memcpy(last_frame, bytes, count);
    last_frame_length = count;
    waiting = nullptr;
    waiting_size = 0;
    taken_bytes = 0;
    if (script.fail_sends)
        return failed;
    if (script.answer != nullptr) {
        waiting = script.answer;
        waiting_size = script.answer_size;
    }
    return status_ok();
}

Status fed_receive(uint32_t count, uint8_t* dest, uint32_t) {
    const size_t available = waiting_size - taken_bytes;
    const size_t n = count < available ? count : available;
    if (n != 0)
        std::memcpy(dest, waiting + taken_bytes, n);
    taken_bytes += n;
    return n == count ? status_ok() : failed;
}

int fed_pending() {
    if (script.fixed_pending)
        return script.pending;
    return static_cast<int>(waiting_size - taken_bytes);
}

// The input arrives at once: the reply budget's time never runs out.
uint32_t fed_byte_ms() {
    return 1;
}

const tolvex::Transport fed_channel = {"fuzz",      fed_open,    fed_close,  fed_send,
                                       fed_receive, fed_pending, fed_byte_ms};

} // namespace
