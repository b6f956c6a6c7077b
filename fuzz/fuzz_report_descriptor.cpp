// Fuzzer for the HID report-descriptor parser (hid/report_descriptor.cpp),
// built from the parser's source alone.
//
// Build and run (clang with libFuzzer):
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
//         -DCMAKE_C_COMPILER=clang -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=OFF
//   cmake --build build/fuzz --target fuzz_report_descriptor
//   build/fuzz/fuzz/fuzz_report_descriptor -max_total_time=60
//
// The input is the descriptor. It is parsed from a heap block of exactly its
// size, so AddressSanitizer reports any read beyond it. Checked, aborting
// when one fails:
//  - the parse is deterministic, and leaves `out` untouched when it fails;
//  - success is predicted by an independent walk over the items: it fails
//    exactly when the descriptor ends inside an item, pushes more than 16
//    deep, pops more than it pushed, or names a report ID outside 1 to 255;
//  - on success a kind of report has length 0 exactly when no main item of
//    that kind appears, and uses_report_ids is set exactly when a Report ID
//    item appears;
//  - items that carry no lengths (a long item at the end, a Usage at the
//    front) change nothing.
#include "hid/report_descriptor.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using tolvex::report_descriptor::Lengths;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// What the walk over the items finds.
struct Walk {
    bool valid = true;
    bool seen[3] = {false, false, false}; // input, output, feature
    bool ids = false;
};

Walk walk(const uint8_t* d, size_t size) {
    Walk w;
    int depth = 0;
    size_t i = 0;
    while (i < size) {
        const uint8_t prefix = d[i++];
        if (prefix == 0xFE) {
            // Long item: data size, tag, data.
            if (size - i < 2 || size - i - 2 < d[i]) {
                w.valid = false;
                return w;
            }
            i += 2 + d[i];
            continue;
        }
        const size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (size - i < n) {
            w.valid = false;
            return w;
        }
        uint32_t value = 0;
        for (size_t b = 0; b < n; ++b)
            value |= uint32_t(d[i + b]) << (8 * b);
        i += n;
        switch (prefix & 0xFC) {
        case 0x80:
            w.seen[0] = true;
            break;
        case 0x90:
            w.seen[1] = true;
            break;
        case 0xB0:
            w.seen[2] = true;
            break;
        case 0x84: // Report ID
            if (value == 0 || value > 255)
                w.valid = false;
            w.ids = true;
            break;
        case 0xA4: // Push
            if (++depth > 16)
                w.valid = false;
            break;
        case 0xB4: // Pop
            if (--depth < 0)
                w.valid = false;
            break;
        default:
            break;
        }
        if (!w.valid)
            return w;
    }
    return w;
}

// Parses a copy in a heap block of exactly `size` bytes. `out` starts as a
// pattern no parse produces (input 0 with report IDs in use).
bool parse_copy(const uint8_t* data, size_t size, Lengths& out) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    if (size != 0)
        std::memcpy(copy.get(), data, size);
    out = Lengths{0, 0xBEEF, 0xCAFE, true};
    return tolvex::report_descriptor::parse(copy.get(), size, &out);
}

bool same(const Lengths& a, const Lengths& b) {
    return a.input == b.input && a.output == b.output && a.feature == b.feature &&
           a.uses_report_ids == b.uses_report_ids;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Lengths out;
    const bool ok = parse_copy(data, size, out);
    Lengths again;
    check(parse_copy(data, size, again) == ok && same(out, again));

    const Walk w = walk(data, size);
    check(ok == w.valid);
    if (!ok) {
        check(same(out, Lengths{0, 0xBEEF, 0xCAFE, true}));
        return 0;
    }
    const uint16_t lengths[3] = {out.input, out.output, out.feature};
    for (int k = 0; k < 3; ++k)
        check((lengths[k] != 0) == w.seen[k]);
    check(out.uses_report_ids == w.ids);

    // A Usage (local item) in front and a long item behind.
    std::vector<uint8_t> padded = {0x09, 0x01};
    padded.insert(padded.end(), data, data + size);
    padded.insert(padded.end(), {0xFE, 0x02, 0x10, 0xAA, 0x55});
    Lengths padded_out;
    check(parse_copy(padded.data(), padded.size(), padded_out) && same(out, padded_out));
    return 0;
}
