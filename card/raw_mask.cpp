#include "card/raw_mask.h"

#include "card/iso.h"

namespace tolvex::card {

namespace {

// The start and end sentinels of the ISO formats' characters.
constexpr char start_5bit = ';';
constexpr char start_7bit = '%';
constexpr char end_sentinel = '?';

// One reading: the characters of `width` bits (data bits first bit lowest,
// then parity) from bit `first` of `bits`, as text, the parity unchecked:
// masking wants every reading that could show a number, good or not.
std::string reading(const std::vector<bool>& bits, int width, size_t first) {
    const int offset = width == 5 ? 48 : 32;
    std::string text;
    for (size_t at = first; at + width <= bits.size(); at += static_cast<size_t>(width)) {
        int v = 0;
        for (int b = 0; b < width - 1; ++b)
            v |= (bits[at + b] ? 1 : 0) << b;
        text += static_cast<char>(v + offset);
    }
    return text;
}

// The characters of `text` (a reading) that masking hides: by content
// anywhere, and by layout from each start sentinel to its end sentinel as
// the tracks that use these characters read it.
std::vector<bool> hidden_chars(int width, int track, const std::string& text) {
    const std::string by_content = masked_by_content(text);
    std::vector<bool> hidden(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        hidden[i] = by_content[i] != text[i];
    const char start = width == 5 ? start_5bit : start_7bit;
    // 7-bit characters: track 1's layouts and a licence's track 3; 5-bit:
    // tracks 2 and 3. The track's own number first.
    const int layouts[2] = {track, width == 5 ? (track == 2 ? 3 : 2) : (track == 1 ? 3 : 1)};
    for (size_t s = text.find(start); s != std::string::npos; s = text.find(start, s + 1)) {
        const size_t e = text.find(end_sentinel, s + 1);
        if (e == std::string::npos)
            break;
        const std::string one = text.substr(s, e - s + 1);
        for (int layout : layouts) {
            const std::string masked = masked_text(layout, one);
            for (size_t i = 0; i < one.size(); ++i)
                if (masked[i] != one[i])
                    hidden[s + i] = true;
        }
    }
    return hidden;
}

} // namespace

std::vector<bool> hidden_raw_bits(int track, const std::vector<uint8_t>& raw) {
    const size_t n = raw.size() * 8;
    std::vector<bool> bits(n), hidden(n);
    for (size_t i = 0; i < n; ++i)
        bits[i] = ((raw[i / 8] >> (7 - i % 8)) & 1) != 0;
    for (int direction = 0; direction < 2; ++direction) {
        // Backwards: the last bit read is the first of the reading.
        std::vector<bool> way(bits);
        if (direction == 1)
            way.assign(bits.rbegin(), bits.rend());
        for (int width : {5, 7}) {
            for (int first = 0; first < width; ++first) {
                const std::string text = reading(way, width, static_cast<size_t>(first));
                const std::vector<bool> chars = hidden_chars(width, track, text);
                for (size_t c = 0; c < chars.size(); ++c) {
                    if (!chars[c])
                        continue;
                    for (int b = 0; b < width; ++b) {
                        const size_t at = static_cast<size_t>(first) + c * width + b;
                        hidden[direction == 1 ? n - 1 - at : at] = true;
                    }
                }
            }
        }
    }
    return hidden;
}

std::string masked_hex(const std::vector<uint8_t>& raw, const std::vector<bool>& hidden,
                       const char* separator) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < raw.size(); ++i) {
        bool masked = false;
        for (size_t b = i * 8; b < i * 8 + 8 && b < hidden.size(); ++b)
            masked = masked || hidden[b];
        if (i > 0)
            s += separator;
        if (masked) {
            s += "**";
        } else {
            s += digits[raw[i] >> 4];
            s += digits[raw[i] & 15];
        }
    }
    return s;
}

} // namespace tolvex::card
