// Format detection: every reading of a raw track scored by its evidence
// (the rules are in format_detect.h).
//
// The bits of each direction are laid out once, most significant bit
// first, in a buffer with zero bytes after the data, so that any character
// can be taken from three bytes without a bounds check. One pass over the
// characters of a width and start offset serves odd and even parity
// together (they share the data bits and differ only in which characters
// pass), a second pass reads the same characters without parity.
#include "card/format_detect.h"

#include "base/wipe.h"

#include <cstdio>
#include <cstring>

namespace tolvex::card {
namespace {

constexpr int max_bytes = 255;
constexpr int max_chars = 255; // start through end sentinel, as the codec decodes
constexpr int pad = 8;

// Evidence weights, in bits.
constexpr int parity_fail_cost = 6;
constexpr int start_gain = 4;
constexpr int end_gain = 2;
constexpr int end_missing_cost = 4;
constexpr int lrc_wrong_cost = 4;
constexpr int trailing_cap = 8;
constexpr int trailing_noise_cost = 4;
constexpr int leading_noise_cost = 3;
constexpr int invalid_cost = 6;
constexpr int unusual_cost = 3;

struct Tables {
    uint8_t reversed[256];
    uint8_t odd[256];
};

constexpr Tables make_tables() {
    Tables t{};
    for (int b = 0; b < 256; ++b) {
        int r = 0, ones = 0;
        for (int k = 0; k < 8; ++k) {
            if (b & (1 << k)) {
                r |= 0x80 >> k;
                ++ones;
            }
        }
        t.reversed[b] = static_cast<uint8_t>(r);
        t.odd[b] = static_cast<uint8_t>(ones & 1);
    }
    return t;
}

constexpr Tables tables = make_tables();

// Characters that track texts are made of: digits, capital letters, space
// and the separators of the common layouts.
struct Usual {
    bool usual[256];
};
constexpr Usual make_usual() {
    Usual u{};
    for (int c = '0'; c <= '9'; ++c)
        u.usual[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c)
        u.usual[c] = true;
    for (const char* s = " ^=$/-.,"; *s; ++s)
        u.usual[static_cast<uint8_t>(*s)] = true;
    return u;
}
constexpr Usual usual_table = make_usual();
constexpr const bool* usual = usual_table.usual;

// The evidence of one usual data character in sixteenths of a bit:
// 16 log2(values of the format / usual ones among them), for widths 4 to 7
// without and with parity.
//   width 4: 16 values "0" to "?", 11 usual; with parity 8, all usual
//   width 5: 32 values "0" to "O", 26 usual; with parity 16, 11
//   width 6: 64 values " " to "_", 44 usual; with parity 32, 17
//   width 7: 128 values from " ", 44 usual; with parity 64, 44
int usual_gain(int width, int parity) {
    static const int gains[4][2] = {{9, 0}, {5, 9}, {9, 15}, {25, 9}};
    return gains[width - 4][parity != 0 ? 1 : 0];
}

int char_offset(int width) {
    return width <= 5 ? 48 : 32;
}

// One direction's bits, most significant bit first.
struct Stream {
    uint8_t bytes[max_bytes + pad] = {};
    int bits = 0;
    int first_one = -1; // -1: no bit set
    int last_one = -1;

    bool bit(int i) const { return (bytes[i >> 3] >> (7 - (i & 7))) & 1; }

    // The character of `width` bits at `pos`, its first bit the least
    // significant.
    unsigned character(int pos, int width) const {
        const int byte = pos >> 3;
        const unsigned window = unsigned{bytes[byte]} << 16 | unsigned{bytes[byte + 1]} << 8 |
                                unsigned{bytes[byte + 2]};
        const unsigned field = (window >> (24 - (pos & 7) - width)) & ((1u << width) - 1);
        return tables.reversed[field << (8 - width)];
    }

    void find_ones() {
        first_one = last_one = -1;
        for (int i = 0; i < bits / 8; ++i) {
            if (bytes[i] == 0)
                continue;
            if (first_one < 0)
                first_one = 8 * i + __builtin_clz(unsigned{bytes[i]}) - 24;
            last_one = 8 * i + 7 - __builtin_ctz(unsigned{bytes[i]});
        }
    }
};

// What one pass over the characters saw.
struct Pass {
    int chars = 0;    // characters counted for parity: through the LRC
    int text_len = 0; // start through end sentinel (or the last character read)
    bool ended = false;
    bool has_lrc = false;
    bool lrc_ok = false;
    int end_bit = 0;
    int odd_passes = 0;  // characters with an odd number of one bits
    int first_even = -1; // first character with an even number (fails odd parity)
    int first_odd = -1;  // first with an odd number (fails even parity)
    int invalid = 0;     // data characters that are not printable or repeat the start sentinel
    int usual = 0;       // data characters among the usual ones
    int unusual = 0;     // printable data characters outside them
    char text[max_chars + 1];

    // Every member but the text, which each pass writes as far as it goes.
    void reset() {
        chars = text_len = end_bit = odd_passes = usual = unusual = invalid = 0;
        ended = has_lrc = lrc_ok = false;
        first_even = first_odd = -1;
    }
};

// A pass stops early once it has read this many characters and its
// evidence so far is under hopeless_score bits (for the pass with parity:
// under both odd and even parity): it can only rank far below the
// threshold, and reading on would cost the time of a whole track. A track
// with a burst of damage at its start keeps its reading (9 parity errors
// in its first 24 characters stay above the bound).
constexpr int hopeless_after = 24;
constexpr int hopeless_score = -32;

template <int W> bool hopeless(const Pass& p, int k) {
    const int gain = usual_gain(W, k == 0 ? 1 : 0);
    int score = p.usual * gain - 16 * (unusual_cost * p.unusual + invalid_cost * p.invalid);
    if (k == 0) {
        const int odd = p.odd_passes, even = p.chars - p.odd_passes;
        const int best = odd > even ? odd - parity_fail_cost * even : even - parity_fail_cost * odd;
        score += 16 * best;
    }
    return score < 16 * hopeless_score;
}

// What a character tells a pass: its parity, its text character and the
// kind of data character it is.
struct Seen {
    void count(Pass& p, int i, unsigned v, unsigned d, int offset) const {
        if (tables.odd[v]) {
            ++p.odd_passes;
            if (p.first_odd < 0)
                p.first_odd = i;
        } else if (p.first_even < 0) {
            p.first_even = i;
        }
        p.text[i] = static_cast<char>(offset + d);
    }
};

// Reads the characters of `width` bits from `start` once for two passes:
// `coded` takes the data bits (for odd and even parity, both counted),
// `plain` every bit. Each pass ends at its end sentinel (then takes the
// LRC after it), at the last bit set, or at 255 characters.
template <int W> void read_passes(const Stream& s, int start, Pass& coded, Pass& plain) {
    constexpr int offset = W <= 5 ? 48 : 32;
    constexpr unsigned end = static_cast<unsigned>('?' - offset); // 15 or 31
    constexpr unsigned coded_mask = (1u << (W - 1)) - 1;
    constexpr bool coded_end_fits = end <= coded_mask;
    struct State {
        Pass& p;
        unsigned mask;
        unsigned start_value;
        unsigned lrc = 0;
        bool active = true;
        bool want_lrc = false;
    };
    const unsigned first = s.character(start, W);
    State states[2] = {{coded, coded_mask, first & coded_mask}, {plain, (1u << W) - 1, first}};
    coded.reset();
    plain.reset();
    int pos = start;
    int i = 0;
    // Without an end sentinel a track runs to its last bit set.
    for (; pos + W <= s.bits && (states[0].active || states[1].active); ++i, pos += W) {
        const unsigned v = s.character(pos, W);
        for (int k = 0; k < 2; ++k) {
            State& st = states[k];
            if (!st.active)
                continue;
            Pass& p = st.p;
            const unsigned d = v & st.mask;
            if (st.want_lrc) {
                // The character after the end sentinel.
                if (tables.odd[v]) {
                    ++p.odd_passes;
                    if (p.first_odd < 0)
                        p.first_odd = i;
                } else if (p.first_even < 0) {
                    p.first_even = i;
                }
                p.has_lrc = true;
                p.lrc_ok = d == st.lrc;
                p.chars = i + 1;
                p.end_bit = pos + W;
                st.active = false;
                continue;
            }
            if (pos > s.last_one || i == max_chars || (i >= hopeless_after && hopeless<W>(p, k))) {
                st.active = false;
                continue;
            }
            Seen{}.count(p, i, v, d, offset);
            st.lrc ^= d;
            p.text_len = p.chars = i + 1;
            p.end_bit = pos + W;
            if (i > 0 && (k == 1 || coded_end_fits) && d == end) {
                p.ended = true;
                st.want_lrc = true;
            } else if (i > 0) {
                if (d == st.start_value || offset + d > '~')
                    ++p.invalid;
                else if (usual[offset + d])
                    ++p.usual;
                else
                    ++p.unusual;
            }
        }
    }
    coded.text[coded.text_len] = '\0';
    plain.text[plain.text_len] = '\0';
}

void read_passes(const Stream& s, int width, int start, Pass& coded, Pass& plain) {
    switch (width) {
    case 4:
        return read_passes<4>(s, start, coded, plain);
    case 5:
        return read_passes<5>(s, start, coded, plain);
    case 6:
        return read_passes<6>(s, start, coded, plain);
    default:
        return read_passes<7>(s, start, coded, plain);
    }
}

// One slot per width, parity and direction: the best reading of each.
struct Slot {
    bool used = false;
    DetectCandidate c;
};

struct Collector {
    Slot slots[2][4][3]; // [direction][width - 4][parity]
    DetectCandidate scratch;

    void offer(const Stream& s, Direction dir, int width, int start, int parity, const Pass& p) {
        DetectCandidate& c = scratch;
        c.passed = c.failed = 0;
        c.parity_errors = 0;
        c.first_parity_error = -1;
        c.width = width;
        c.parity = parity;
        c.direction = dir;
        c.start_bit = start;
        c.end_bit = p.end_bit;
        c.characters = p.text_len;
        const int data_bits = parity ? width - 1 : width;
        const int offset = char_offset(width);
        c.start_sentinel = static_cast<uint8_t>(p.text[0]) - offset;
        c.end_sentinel = '?' - offset;
        int score = 0; // in sixteenths of a bit
        if (parity != 0) {
            const int passes = parity == 1 ? p.odd_passes : p.chars - p.odd_passes;
            c.parity_errors = p.chars - passes;
            c.first_parity_error = parity == 1 ? p.first_even : p.first_odd;
            score += 16 * (passes - parity_fail_cost * c.parity_errors);
            (c.parity_errors == 0 ? c.passed : c.failed) |= check_parity;
        }
        if (c.start_sentinel == ((width <= 5 ? ';' : '%') - offset)) {
            score += 16 * (start_gain);
            c.passed |= check_start_sentinel;
        } else {
            c.failed |= check_start_sentinel;
        }
        if (p.ended) {
            score += 16 * (end_gain);
            c.passed |= check_end_sentinel;
            if (p.has_lrc && p.lrc_ok) {
                score += 16 * (data_bits);
                c.passed |= check_lrc;
            } else {
                score -= 16 * (lrc_wrong_cost);
                c.failed |= check_lrc;
            }
            if (p.has_lrc) {
                const int after = s.bits - p.end_bit;
                if (s.last_one >= p.end_bit) {
                    score -= 16 * (trailing_noise_cost);
                    c.failed |= check_trailing_zeros;
                } else if (after > 0) {
                    score += 16 * (after < trailing_cap ? after : trailing_cap);
                    c.passed |= check_trailing_zeros;
                }
            }
        } else {
            score -= 16 * (end_missing_cost);
            c.failed |= check_end_sentinel;
        }
        if (start <= s.first_one) {
            c.passed |= check_leading_zeros;
        } else {
            score -= 16 * (leading_noise_cost);
            c.failed |= check_leading_zeros;
        }
        if (p.invalid == 0) {
            c.passed |= check_characters;
        } else {
            score -= 16 * invalid_cost * p.invalid;
            c.failed |= check_characters;
        }
        score += p.usual * usual_gain(width, parity) - 16 * unusual_cost * p.unusual;
        // Rounded down to whole bits.
        c.score = score >= 0 ? score / 16 : -((15 - score) / 16);
        Slot& slot = slots[static_cast<int>(dir)][width - 4][parity];
        // The first of equal readings (the earliest start) stays.
        if (slot.used && slot.c.score >= c.score)
            return;
        std::memcpy(c.text, p.text, static_cast<size_t>(p.text_len) + 1);
        slot.used = true;
        slot.c = c;
    }
};

// Ranks a before b: higher score, then forward first, then the narrower
// width, then odd, even, none.
bool ranks_before(const DetectCandidate& a, const DetectCandidate& b) {
    if (a.score != b.score)
        return a.score > b.score;
    if (a.direction != b.direction)
        return a.direction == Direction::forward;
    if (a.width != b.width)
        return a.width < b.width;
    auto order = [](int parity) { return parity == 0 ? 3 : parity; };
    return order(a.parity) < order(b.parity);
}

void scan_direction(const Stream& s, Direction dir, Collector& col) {
    if (s.first_one < 0)
        return;
    Pass parity_pass, plain_pass;
    const tolvex::Wiped parity_wiped(&parity_pass, sizeof parity_pass);
    const tolvex::Wiped plain_wiped(&plain_pass, sizeof plain_pass);
    for (int width = 4; width <= 7; ++width) {
        const int offset = char_offset(width);
        const unsigned start_value = static_cast<unsigned>((width <= 5 ? ';' : '%') - offset);
        auto try_start = [&](int start) {
            read_passes(s, width, start, parity_pass, plain_pass);
            col.offer(s, dir, width, start, 1, parity_pass);
            col.offer(s, dir, width, start, 2, parity_pass);
            col.offer(s, dir, width, start, 0, plain_pass);
        };
        const int first = s.first_one - width + 1 > 0 ? s.first_one - width + 1 : 0;
        for (int start = first; start <= s.first_one && start + width <= s.bits; ++start)
            try_start(start);
        // Noise before the start sentinel: the first place after the first
        // bit set where a start sentinel's bits appear (with or without a
        // parity bit of either kind).
        const unsigned data_mask = (1u << (width - 1)) - 1;
        for (int start = s.first_one + 1; start + width <= s.bits; ++start) {
            const unsigned v = s.character(start, width);
            if (v == start_value || (start_value <= data_mask && (v & data_mask) == start_value)) {
                try_start(start);
                break;
            }
        }
    }
}

} // namespace

void detect_format(const uint8_t* data, size_t size, DetectResult& out) {
    out.count = 0;
    if (data == nullptr)
        return;
    const int n = size < max_bytes ? static_cast<int>(size) : max_bytes;
    // The card's bits and every reading of them: wiped on the way out.
    Stream forward, backward;
    const tolvex::Wiped forward_wiped(&forward, sizeof forward);
    const tolvex::Wiped backward_wiped(&backward, sizeof backward);
    forward.bits = backward.bits = 8 * n;
    for (int i = 0; i < n; ++i) {
        forward.bytes[i] = data[i];
        backward.bytes[n - 1 - i] = tables.reversed[data[i]];
    }
    forward.find_ones();
    if (forward.first_one < 0)
        return;
    backward.find_ones();

    Collector col;
    const tolvex::Wiped col_wiped(&col, sizeof col);
    scan_direction(forward, Direction::forward, col);
    scan_direction(backward, Direction::backward, col);

    // The best reading of each slot, ranked; room is kept for the dump.
    for (auto& by_direction : col.slots) {
        for (auto& by_width : by_direction) {
            for (Slot& slot : by_width) {
                if (!slot.used)
                    continue;
                int at = out.count < detect_max_candidates - 1 ? out.count : -1;
                if (at < 0) {
                    if (!ranks_before(slot.c, out.candidates[detect_max_candidates - 2]))
                        continue;
                    at = detect_max_candidates - 2;
                } else {
                    ++out.count;
                }
                while (at > 0 && ranks_before(slot.c, out.candidates[at - 1])) {
                    out.candidates[at] = out.candidates[at - 1];
                    --at;
                }
                out.candidates[at] = slot.c;
            }
        }
    }

    // The dump, as the codec gives it: trailing zero bytes trimmed, one
    // byte always kept.
    DetectCandidate& dump = out.candidates[out.count++];
    dump = DetectCandidate{};
    dump.width = 8;
    int last = n;
    while (last > 1 && data[last - 1] == 0)
        --last;
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < last; ++i) {
        dump.text[2 * i] = digits[data[i] >> 4];
        dump.text[2 * i + 1] = digits[data[i] & 15];
    }
    dump.text[2 * last] = '\0';
    dump.characters = 2 * last;
    dump.end_bit = 8 * last;
}

void aligned_bits(const uint8_t* data, size_t size, Direction direction, int start_bit,
                  uint8_t out[256]) {
    const int n = size < max_bytes ? static_cast<int>(size) : max_bytes;
    std::memset(out, 0, 256);
    out[0] = static_cast<uint8_t>(n);
    if (data == nullptr)
        return;
    const int bits = 8 * n;
    const int first = start_bit < 0 ? 0 : start_bit;
    for (int i = first; i < bits; ++i) {
        const int from = direction == Direction::forward ? i : bits - 1 - i;
        if ((data[from >> 3] >> (7 - (from & 7))) & 1) {
            const int to = i - first;
            out[1 + (to >> 3)] = static_cast<uint8_t>(out[1 + (to >> 3)] | (0x80 >> (to & 7)));
        }
    }
}

int describe(const DetectCandidate& c, char* out, size_t n) {
    char buffer[160];
    int len;
    if (c.width == 8) {
        len = std::snprintf(buffer, sizeof buffer, "hexadecimal dump");
    } else {
        static const char* const parity_names[] = {"no parity", "odd parity", "even parity"};
        len = std::snprintf(buffer, sizeof buffer, "%d-bit, %s", c.width,
                            parity_names[c.parity >= 0 && c.parity <= 2 ? c.parity : 0]);
        if (c.direction == Direction::backward)
            len += std::snprintf(buffer + len, sizeof buffer - len, ", swiped backwards");
        if (c.parity_errors == 1)
            len += std::snprintf(buffer + len, sizeof buffer - len,
                                 ", parity error at character %d", c.first_parity_error + 1);
        else if (c.parity_errors > 1)
            len += std::snprintf(buffer + len, sizeof buffer - len,
                                 ", %d parity errors, the first at character %d", c.parity_errors,
                                 c.first_parity_error + 1);
        const char* lrc = (c.passed & check_lrc)   ? "LRC ok"
                          : (c.failed & check_lrc) ? "LRC fails"
                                                   : "no end sentinel";
        len += std::snprintf(buffer + len, sizeof buffer - len, ", %s", lrc);
    }
    if (out != nullptr && n > 0)
        std::snprintf(out, n, "%s", buffer);
    return len;
}

} // namespace tolvex::card
