// Fuzzer for the device model's frame parser (emu/device.cpp): arbitrary
// host bytes in arbitrary chunks through Device::receive, swipes between
// them, and the replies drained with take_reply. Built from the model's
// source alone.
//
// Build and run (clang with libFuzzer):
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
//         -DCMAKE_C_COMPILER=clang -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=OFF
//   cmake --build build/fuzz --target fuzz_device_frames
//   build/fuzz/fuzz/fuzz_device_frames -max_total_time=60
//
// Input: byte 0 sets the card-present setting and the reply faults (short
// reply, garbage, wrong status, overlong track, leftover, pause); then
// chunks, each a control byte (low six bits the chunk's length, bit 6 a
// swipe after it, bit 7 the replies drained after it) and its bytes.
// Checked, aborting when one fails (and AddressSanitizer watches every
// access):
//  - every reply fits one HID message (1024 bytes) and its pause, if any,
//    falls inside it;
//  - no more replies come than frames could have been fed (one per two
//    bytes) plus one per swipe;
//  - the parser never stalls: after any input, 512 filler bytes end
//    whatever frame is open, and a following comm test (ESC "e") is
//    answered at once with its one reply.
#include "emu/device.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

using tolvex::emu::Device;
using tolvex::emu::Reply;

namespace {

constexpr uint8_t esc = 0x1B;
constexpr size_t max_message = 1024;

void check(bool ok) {
    if (!ok)
        std::abort();
}

// Takes every waiting reply, checking each; returns how many there were and
// leaves the last one in `last`.
size_t drain(Device& device, Reply& last) {
    size_t n = 0;
    Reply reply;
    while (device.take_reply(reply)) {
        check(reply.bytes.size() <= max_message);
        if (reply.pause_ms != 0)
            check(reply.pause_at < reply.bytes.size());
        last = reply;
        ++n;
    }
    check(!device.has_reply());
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    Device device;
    const uint8_t options = data[0];
    device.settings().card_present = (options & 0x01) != 0;
    tolvex::emu::Faults& faults = device.faults();
    faults.short_reply = (options & 0x02) != 0;
    faults.garbage = (options & 0x04) != 0;
    faults.wrong_status = (options & 0x08) != 0;
    faults.overlong_track = (options & 0x10) != 0;
    faults.leftover = (options & 0x20) != 0;
    faults.pause_ms = (options & 0x40) ? 1 : 0;

    size_t fed = 0, swipes = 0, replies = 0;
    Reply last;
    size_t i = 1;
    while (i < size) {
        const uint8_t control = data[i++];
        size_t n = control & 0x3F;
        if (n > size - i)
            n = size - i;
        // A chunk of its own, so that a read past it is seen.
        const std::vector<uint8_t> chunk(data + i, data + i + n);
        device.receive(chunk.data(), chunk.size());
        fed += n;
        i += n;
        if (control & 0x40) {
            device.swipe();
            ++swipes;
        }
        if (control & 0x80)
            replies += drain(device, last);
    }
    replies += drain(device, last);
    check(replies <= fed / 2 + swipes);

    const std::vector<uint8_t> filler(512, 0);
    device.receive(filler.data(), filler.size());
    drain(device, last);
    const uint8_t comm_test[2] = {esc, 'e'};
    device.receive(comm_test, 2);
    check(drain(device, last) == 1);
    std::vector<uint8_t> want;
    if (faults.garbage)
        want = {0x55, 0xAA};
    want.push_back(esc);
    if (!faults.short_reply)
        want.push_back(faults.wrong_status ? 'n' : 'y');
    if (faults.leftover)
        want.insert(want.end(), {'?', 0x1C});
    check(last.bytes == want);
    return 0;
}
