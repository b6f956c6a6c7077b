#include "fuzz_channel.h"

#include "tests/support/scripted_channel.h"

namespace channel = tolvex::test::scripted_channel;
using tolvex::test::Bytes;

namespace fuzz_channel {

void reset(const Script& s) {
    channel::reset();
    if (s.waiting_size != 0)
        channel::arrive(Bytes(s.waiting, s.waiting + s.waiting_size));
    if (s.answer != nullptr)
        channel::answer(Bytes(s.answer, s.answer + s.answer_size));
    channel::fail_sends(s.fail_sends);
    if (s.fixed_pending)
        channel::set_pending(s.pending);
}

size_t taken() {
    return channel::taken();
}
int sends() {
    return static_cast<int>(channel::sent().size());
}
const uint8_t* frame() {
    return channel::sent().empty() ? nullptr : channel::sent().back().data();
}
uint32_t frame_length() {
    return channel::sent().empty() ? 0 : static_cast<uint32_t>(channel::sent().back().size());
}

} // namespace fuzz_channel
