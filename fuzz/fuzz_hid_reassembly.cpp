// Fuzzer for the reader side of the HID packet link: the reassembly of input
// reports into messages (hid_accept_report) and the host's receive path
// (the HID transport table's receive and pending), built from the HID object library's sources
// with the fake HID OS seam. No reader thread runs: the fuzzer plays the
// reader and calls hid_accept_report itself, as the reader does after each
// input report it reads.
//
// Build and run (clang with libFuzzer):
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
//         -DCMAKE_C_COMPILER=clang -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=OFF
//   cmake --build build/fuzz --target fuzz_hid_reassembly
//   build/fuzz/fuzz/fuzz_hid_reassembly -max_total_time=60
//
// The input is a list of steps; the low two bits of a step's first byte
// choose it:
//   0, 1  an input report: the next byte is the packet header; for 1 as
//         many payload bytes follow as the header's length field claims,
//         for 0 the payload is made from the step byte, so that long
//         messages take few input bytes (the rest of the 63 is filled with
//         0xEE, which no message may pick up);
//   2     a receive of (bits 2-3 of the step byte, next byte) bytes, or of
//         the whole pending count when bit 4 is set, into a null
//         destination when bit 5 is set; made only while a count is
//         pending, so the receive never waits for a message;
//   3     a send of nothing, which starts a new exchange.
// Each report is a heap block of exactly the 65 bytes of a packet and each
// receive's destination one of exactly the bytes asked for, so
// AddressSanitizer reports any access beyond them (and beyond the link's
// own arrays). A model of the link follows every step. Checked, aborting
// when one fails: the pending count is never negative and never above 1024,
// and always the model's; a receive succeeds exactly when the model says so
// and delivers the model's bytes.
#include "hid/hid_link.h"
#include "hid/hid_link_internal.h"
#include "hid/hid_packet.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace hp = tolvex::hid_packet;

// The default link's HID side, which the fuzzer feeds.
tolvex::HidLink& hl() {
    return tolvex::default_hid_link();
}

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// What the link should hold.
struct Model {
    std::vector<uint8_t> assembly; // a message in progress when not empty
    uint8_t received[hp::max_message] = {};
    int32_t pending = 0;
    uint32_t position = 0;

    void accept(const uint8_t* report) {
        const uint8_t header = report[1];
        const uint32_t length = header & hp::length_mask;
        const uint8_t* payload = report + 2;
        if (header & hp::first_flag)
            assembly.assign(payload, payload + length);
        else if (!assembly.empty() && assembly.size() + length <= hp::max_message)
            assembly.insert(assembly.end(), payload, payload + length);
        else
            assembly.clear();
        if ((header & hp::last_flag) && !assembly.empty()) {
            std::memcpy(received, assembly.data(), assembly.size());
            pending = static_cast<int32_t>(assembly.size());
            assembly.clear();
        }
    }

    // The bytes a receive delivers, or false when it must fail.
    bool receive(uint32_t count, bool null_dest, std::vector<uint8_t>& bytes) {
        if (count > static_cast<uint32_t>(pending) || position + count > hp::max_message)
            return false;
        if (count != 0 && null_dest)
            return false;
        bytes.assign(received + position, received + position + count);
        position += count;
        pending -= static_cast<int32_t>(count);
        // A message taken whole has been handed on: the link wipes what it
        // held of it.
        if (pending == 0 && count != 0)
            std::memset(received, 0, position);
        return true;
    }

    void send() {
        // What was left unread is dropped, wiped.
        if (pending > 0)
            std::memset(received, 0,
                        std::min<size_t>(position + static_cast<size_t>(pending), hp::max_message));
        position = 0;
        pending = 0;
    }
};

void accept(Model& model, uint8_t header, const uint8_t* payload, size_t n) {
    std::unique_ptr<uint8_t[]> report(new uint8_t[hp::report_size]);
    std::memset(report.get(), 0xEE, hp::report_size);
    report[0] = 0;
    report[1] = header;
    std::memcpy(report.get() + 2, payload, n);
    tolvex::hid_accept_report(hl(), report.get());
    model.accept(report.get());
}

bool receive(Model& model, uint32_t count, bool null_dest) {
    std::unique_ptr<uint8_t[]> dest(new uint8_t[count == 0 ? 1 : count]);
    std::vector<uint8_t> want;
    const bool ok = model.receive(count, null_dest, want);
    const bool received =
        tolvex::hid_transport
            .receive(&hl(), count, null_dest ? nullptr : dest.get(), tolvex::no_wait_limit)
            .ok();
    check(received == ok);
    if (ok && count != 0)
        check(std::memcmp(dest.get(), want.data(), count) == 0);
    return ok;
}

void check_pending(const Model& model) {
    const int pending = tolvex::hid_transport.pending(&hl());
    check(pending >= 0 && pending <= static_cast<int>(hp::max_message));
    check(pending == model.pending);
}

// A known starting point whatever the last input left: no message in
// progress, the receive buffer all zeros, nothing pending.
void start(Model& model) {
    const uint8_t zeros[hp::max_payload] = {};
    accept(model, hp::first_flag | hp::last_flag, zeros, 0);
    for (uint32_t offset = 0; offset < hp::max_message; offset += hp::max_payload) {
        const uint32_t n =
            hp::max_message - offset < hp::max_payload ? hp::max_message - offset : hp::max_payload;
        uint8_t header = static_cast<uint8_t>(n);
        if (offset == 0)
            header |= hp::first_flag;
        if (offset + n == hp::max_message)
            header |= hp::last_flag;
        accept(model, header, zeros, n);
    }
    check(tolvex::hid_transport.pending(&hl()) == static_cast<int>(hp::max_message));
    check(tolvex::hid_transport.send(&hl(), 0, nullptr).ok());
    model.send();
    check_pending(model);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Model model;
    start(model);
    size_t i = 0;
    while (i < size) {
        const uint8_t step = data[i++];
        switch (step & 3) {
        case 0:
        case 1: {
            if (i == size)
                break;
            const uint8_t header = data[i++];
            size_t n = header & hp::length_mask;
            if ((step & 1) == 0) {
                uint8_t made[hp::max_payload];
                for (size_t k = 0; k < n; ++k)
                    made[k] = static_cast<uint8_t>(step + k);
                accept(model, header, made, n);
                break;
            }
            if (n > size - i)
                n = size - i;
            accept(model, header, data + i, n);
            i += n;
            break;
        }
        case 2: {
            uint32_t count = (step >> 2 & 3u) << 8;
            if (i < size)
                count |= data[i++];
            if (step & 0x10)
                count = static_cast<uint32_t>(model.pending);
            if (model.pending > 0)
                receive(model, count, (step & 0x20) != 0);
            break;
        }
        default:
            check(tolvex::hid_transport.send(&hl(), 0, nullptr).ok());
            model.send();
            break;
        }
        check_pending(model);
    }
    // The host takes what is left (a read position moved on by an earlier
    // message may make that fail).
    while (model.pending > 0 && receive(model, static_cast<uint32_t>(model.pending), false))
        check_pending(model);
    return 0;
}
