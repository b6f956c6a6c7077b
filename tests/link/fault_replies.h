// Replies for the fault tables of the serial link (fault_table_test.cpp on
// Linux, tests/wine/host_test.cpp under Wine): well-formed card-read
// replies of an exact length, padded with what each grammar skips, and raw
// blocks that hold every byte value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvex::test {

using Bytes = std::vector<uint8_t>;

inline Bytes join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes repeat(const Bytes& unit, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; ++i)
        out = join(out, unit);
    return out;
}

// A raw block of the given track: ESC, the track, length 255, and data
// holding every byte value, XON (0x11) and XOFF (0x13) among them.
inline Bytes block(uint8_t track) {
    Bytes b{0x1B, track, 0xFF};
    for (int i = 0; i < 255; ++i)
        b.push_back(static_cast<uint8_t>(i + track));
    return b;
}

// A read reply of `total` bytes (at least 250): header, marker, pairs of a
// track numbered 5 (no characters follow it) and ESC, then track 1 with
// 120 or 121 characters ending in "?", FS and the closing ESC "0".
inline Bytes padded_read_reply(size_t total) {
    const size_t fixed = 3 + 1 + 1 + 2; // header and marker, "1", FS, closing
    const size_t pairs = (total - fixed - 120) / 2;
    const size_t characters = total - fixed - 2 * pairs;
    Bytes text(characters - 1, 'A');
    text.push_back('?');
    return join(
        join(join(Bytes{0x1B, 0x73, 0x1B}, repeat({0x05, 0x1B}, pairs)), join(Bytes{0x01}, text)),
        Bytes{0x1C, 0x1B, 0x30});
}

// Track 1's text in padded_read_reply(total): what the poll delivers.
inline Bytes padded_read_text(size_t total) {
    const Bytes reply = padded_read_reply(total);
    const size_t characters = (total - 7 - 120) % 2 == 0 ? 120 : 121;
    return Bytes(reply.end() - 3 - static_cast<std::ptrdiff_t>(characters), reply.end() - 3);
}

// A raw read reply of `total` bytes (at least 782): the header, gap bytes,
// the three longest blocks, then "?" ESC "0".
inline Bytes padded_raw_reply(size_t total) {
    const Bytes blocks = join(join(block(1), block(2)), block(3));
    return join(join(Bytes{0x1B, 0x73}, Bytes(total - 2 - blocks.size() - 3, 0x00)),
                join(blocks, Bytes{0x3F, 0x1B, 0x30}));
}

} // namespace tolvex::test
