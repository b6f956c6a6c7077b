// Fuzzer for format detection (card/format_detect.h) against the codec.
//
// Build and run as the other fuzzers (see fuzz_codec.cpp), target
// fuzz_format_detect.
//
// Input: byte 0 even: the rest is the raw track, read order (any length:
// the first 255 bytes count, as the detection says). Byte 0 odd: bytes 1
// and 2 choose a width, parity, leading zeros and direction, and the rest
// is a text the codec encodes in them, so that readings are found often.
// The track is a heap block of exactly its size, so AddressSanitizer
// reports any read beyond it. Invariants that do not hold
// abort: the readings are ranked by score, the dump last, every text ends
// within its buffer, the same bits give the same answer, and a reading
// found with every check passed is what the codec decodes from the bits it
// lays out, in its format.
#include "card/format_detect.h"
#include "codec/track_codec.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

} // namespace

// The codec's encoding of `text` in read order, after `leading` zero bits,
// the whole stream reversed when `backward`.
std::vector<uint8_t> made_track(int width, int parity, int leading, bool backward,
                                const std::string& text) {
    const int offset = width <= 5 ? 48 : 32;
    const int start = (width <= 5 ? ';' : '%') - offset;
    const int end = '?' - offset;
    uint8_t raw[tolvex::codec::encoded_track_size];
    if (tolvex::codec::encode_track(text.c_str(), raw, width, parity, start, end) <= 0)
        return {};
    std::vector<int> bits(static_cast<size_t>(leading), 0);
    for (int i = 1; i <= raw[0]; ++i)
        for (int k = 0; k < 8; ++k)
            bits.push_back((raw[i] >> k) & 1); // the writer's order: least significant first
    bits.resize((bits.size() + 7) / 8 * 8, 0);
    if (backward)
        bits = std::vector<int>(bits.rbegin(), bits.rend());
    std::vector<uint8_t> out(bits.size() / 8, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            out[i / 8] = static_cast<uint8_t>(out[i / 8] | (0x80 >> (i % 8)));
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tolvex::card;
    std::vector<uint8_t> input(data, data + size);
    if (size >= 3 && (data[0] & 1)) {
        const int width = 4 + data[1] % 4;
        const int parity = data[1] / 4 % 3;
        const int offset = width <= 5 ? 48 : 32;
        const int values = 1 << (parity != 0 && (width == 5 || width == 7) ? width - 1 : width);
        std::string text;
        for (size_t i = 3; i < size && text.size() < 100; ++i) {
            const int v = data[i] % values;
            if (v != ('?' - offset) && offset + v <= '~')
                text += static_cast<char>(offset + v);
        }
        input = made_track(width, parity, data[2] % 64, (data[2] & 64) != 0, text);
        if (input.empty())
            return 0;
    }
    data = input.data();
    size = input.size();
    DetectResult r;
    detect_format(input.data(), input.size(), r);
    check(r.count >= 0 && r.count <= detect_max_candidates);
    bool any_bit = false;
    for (size_t i = 0; i < size && i < 255; ++i)
        any_bit = any_bit || data[i] != 0;
    check((r.count > 0) == any_bit);
    if (r.count == 0)
        return 0;
    check(r.candidates[r.count - 1].width == 8);
    for (int i = 0; i < r.count; ++i) {
        const DetectCandidate& c = r.candidates[i];
        check(std::memchr(c.text, 0, sizeof c.text) != nullptr);
        check(static_cast<int>(std::strlen(c.text)) == c.characters);
        if (i > 0 && i < r.count - 1)
            check(r.candidates[i - 1].score >= c.score);
        check((c.passed & c.failed) == 0);
        char words[160];
        check(describe(c, words, sizeof words) < static_cast<int>(sizeof words));
        constexpr unsigned decodable =
            check_end_sentinel | check_lrc | check_leading_zeros | check_trailing_zeros;
        if (c.width == 8 || c.score < detect_threshold || c.failed != 0 ||
            (c.passed & decodable) != decodable)
            continue;
        uint8_t aligned[256];
        aligned_bits(input.data(), input.size(), c.direction, c.start_bit, aligned);
        char text[tolvex::codec::decoded_text_size];
        const int n = tolvex::codec::decode_track(text, aligned, c.width, c.parity,
                                                  c.start_sentinel, c.end_sentinel);
        check(n == c.characters && std::strcmp(text, c.text) == 0);
    }
    DetectResult again;
    detect_format(input.data(), input.size(), again);
    check(again.count == r.count);
    for (int i = 0; i < r.count; ++i)
        check(again.candidates[i].score == r.candidates[i].score &&
              std::strcmp(again.candidates[i].text, r.candidates[i].text) == 0);
    return 0;
}
