// Fuzzer for the track codec, built from the codec's source alone.
//
// Build and run (clang with libFuzzer):
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
//         -DCMAKE_C_COMPILER=clang -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=OFF
//   cmake --build build/fuzz --target fuzz_codec
//   build/fuzz/fuzz/fuzz_codec -max_total_time=60 build/fuzz/fuzz/corpus
// (create the corpus directory first; it may start empty).
//
// Input: byte 0 chooses the direction and the width, bytes 1 to 3 the
// parity and the sentinels, the rest is the raw track or the text. Every
// buffer is a heap block of exactly the size the codec is told it may use,
// so AddressSanitizer reports any access beyond it. Invariants that do not
// hold abort.
#include "codec/track_codec.h"
#include "tests/support/codec_fixtures.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using tolvex::test::reversed;
using namespace tolvex::codec;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

int offset_of(int width) {
    return width <= 5 ? 48 : 32;
}

void fuzz_decode(int width, int parity, int start, int end, const uint8_t* data, size_t size) {
    // The count byte is capped at the data present, as a raw read delivers.
    std::vector<uint8_t> raw(data, data + (size < 256 ? size : 256));
    if (raw.empty())
        raw.push_back(0);
    if (raw[0] > raw.size() - 1)
        raw[0] = static_cast<uint8_t>(raw.size() - 1);
    raw.resize(1 + raw[0]);
    const std::vector<uint8_t> input = raw;
    const size_t text_size =
        (width & 0xFF) == 8 ? (2u * raw[0] + 1 < 8 ? 8 : 2u * raw[0] + 1) : 256;
    std::vector<char> text(text_size, '\x5A');
    const int result = decode_track(text.data(), raw.data(), width, parity, start, end);
    check(raw == input);
    check(std::memchr(text.data(), 0, text.size()) != nullptr);
    check(result >= -1 && result <= 255);
    if (result >= 2)
        check(std::strlen(text.data()) == size_t(result));
    // get_trackbyte goes on from where the decode stopped and ends at the
    // data's end (without parity no character reads as 255).
    if (raw[0] != 0 && (width & 0xFF) >= 4 && (width & 0xFF) <= 7) {
        int reads = 0;
        while (get_trackbyte(width, 0) != 255)
            check(++reads < 2100);
    }
}

void fuzz_encode(int width, int parity, int start, int end, const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str(); // up to the first NUL
    const int w = width & 0xFF;
    const size_t raw_size = w == 8 ? (text.size() / 2 + 1 < 128 ? 128 : text.size() / 2 + 1) : 129;
    std::vector<uint8_t> raw(raw_size, 0x5A);
    const int result = encode_track(text.c_str(), raw.data(), width, parity, start, end);
    if (text.empty()) {
        check(result == 0 && raw[0] == 0);
        return;
    }
    if (result < 0) {
        check(raw[0] == 0);
        return;
    }
    check(raw[0] == uint8_t(result));
    if (w == 8) {
        check(size_t(result) == text.size() / 2);
        return;
    }
    check(w >= 4 && w <= 7 && result >= 4 && result <= 128);
    // Round trip wherever every value fits and no data character can end
    // the track early.
    const int p = parity & 0xFF;
    const int bits = (p != 0 && (w == 5 || w == 7)) ? w - 1 : w;
    if ((p == 1 || p == 2) && (w == 4 || w == 6))
        return;
    const int s = start & 0xFF, e = end & 0xFF;
    if (s >> bits || e >> bits)
        return;
    for (char c : text) {
        const int v = (uint8_t(c) - offset_of(w)) & 0xFF;
        if (v >> bits || v == e || (w == 5 && v == 15))
            return;
    }
    std::vector<uint8_t> back(raw.begin(), raw.begin() + 1 + raw[0]);
    for (size_t i = 1; i < back.size(); ++i)
        back[i] = reversed(back[i]);
    char decoded[256];
    const int n = decode_track(decoded, back.data(), width, parity, start, end);
    const std::string want = char(offset_of(w) + s) + text + char(offset_of(w) + e);
    check(n == int(want.size()) && want == decoded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    // Mostly the meaningful widths, sometimes any byte.
    const int width = (data[0] & 0x80) ? data[0] >> 1 : 4 + (data[0] >> 1) % 5;
    const int parity = data[1] % 4 == 3 ? data[1] : data[1] % 4;
    const bool encode = data[0] & 1;
    if (encode)
        fuzz_encode(width, parity, data[2], data[3], data + 4, size - 4);
    else
        fuzz_decode(width, parity, data[2], data[3], data + 4, size - 4);
    return 0;
}
