// Small helpers shared by the codec tests: buffers with guard bytes after
// their stated size, hex literals, and a builder for raw buffers in the
// order a card read delivers them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex::test {

constexpr uint8_t guard_byte = 0xA5;
constexpr int guard_size = 16;

// A buffer of `size` bytes that the code under test may use, followed by
// guard bytes it must never touch. All bytes start as guard_byte, so
// "untouched" can be checked anywhere.
struct Guarded {
    explicit Guarded(int size) : size(size), bytes(size + guard_size, guard_byte) {}
    uint8_t* data() { return bytes.data(); }
    char* text() { return reinterpret_cast<char*>(bytes.data()); }
    uint8_t& operator[](int i) { return bytes[i]; }
    // True when bytes [from, size + guard_size) still hold guard_byte.
    bool untouched_from(int from) const {
        for (int i = from; i < size + guard_size; ++i)
            if (bytes[i] != guard_byte)
                return false;
        return true;
    }
    bool guard_intact() const { return untouched_from(size); }
    int size;
    std::vector<uint8_t> bytes;
};

// "07 D4 11" -> {0x07, 0xD4, 0x11}
inline std::vector<uint8_t> hex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline std::string hex_string(const uint8_t* bytes, int n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 0; i < n; ++i) {
        if (i)
            s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

inline uint8_t reversed(uint8_t b) {
    uint8_t r = 0;
    for (int k = 0; k < 8; ++k)
        if (b & (1 << k))
            r = static_cast<uint8_t>(r | (0x80 >> k));
    return r;
}

// Characters packed as a card read delivers them: most significant bit of
// each byte first, each character's bit 0 first. Parity 1 or 2 adds the
// parity bit as bit width - 1 (values must then fit in width - 1 bits).
// The result is byte 0 the count, then the data and `padding` zero bytes.
inline std::vector<uint8_t> read_layout(int width, int parity, const std::vector<int>& values,
                                        int padding = 1) {
    std::vector<int> bits;
    for (int v : values) {
        int ones = 0;
        for (int i = 0; i < width; ++i) {
            int bit = (v >> i) & 1;
            if ((parity == 1 || parity == 2) && i == width - 1)
                bit = (parity == 1) ? !(ones & 1) : (ones & 1);
            ones += bit;
            bits.push_back(bit);
        }
    }
    std::vector<uint8_t> raw(1 + (bits.size() + 7) / 8 + padding, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            raw[1 + i / 8] = static_cast<uint8_t>(raw[1 + i / 8] | (0x80 >> (i % 8)));
    raw[0] = static_cast<uint8_t>(raw.size() - 1);
    return raw;
}

// Start sentinel, data, end sentinel and their LRC, as values.
inline std::vector<int> framed(int start, const std::vector<int>& data, int end) {
    std::vector<int> v{start};
    int lrc = start;
    for (int d : data) {
        v.push_back(d);
        lrc ^= d;
    }
    v.push_back(end);
    v.push_back(lrc ^ end);
    return v;
}

} // namespace tolvex::test
