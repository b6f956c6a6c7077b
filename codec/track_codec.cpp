// Track codec. A track is a stream of characters of `width` bits: start
// sentinel, data, end sentinel, then a longitudinal redundancy check (LRC)
// character, the XOR of the character values before it. Reads deliver the
// stream most significant bit first within each byte; the writer takes it
// least significant bit first. Both directions move a bit cursor: the shared
// one of the original exports, or one of the call's own.
//
// Each step takes whole characters. The decoder reads the eight data bytes
// at its position as one big-endian word and takes eight characters of W
// bits from it; tables indexed by a character's bits as they were read
// (two characters at a time for widths 4 and 5) give the values and the
// parity failures, and a word operation finds an end sentinel among the
// eight. The encoder takes each text byte's bits (value and parity bit)
// from a table per width and parity mode and stores eight characters, W
// bytes, per step. Sentinels, the LRC and the characters near the end of
// the data go one at a time. Every result, every byte written and the
// cursor after each call are those of reading or writing the stream one
// bit at a time: tests/support/reference_codec.cpp is that codec, and the
// equivalence test and the differential fuzzer compare the two.
#include "codec/track_codec.h"

#include <cstring>

namespace tolvex::codec {
namespace {

// The bit cursor.
//   data: data byte 0 of the buffer being decoded or encoded.
//   size: the decoder stops when byte reaches it. An encode keeps it
//         unless it would reach past the encoder's buffer.
//   byte, bit: the next bit. bit counts from the most significant bit when
//         decoding, from the least when encoding.
struct Cursor {
    const uint8_t* data = nullptr;
    uint8_t size = 0;
    uint8_t byte = 0;
    uint8_t bit = 0;
};

// The one cursor of MSR_DecodeTrack, MSR_EncodeTrack and get_trackbyte; the
// reentrant forms move a cursor of their own, on their stack.
Cursor shared;

constexpr char no_data_text[] = "No data";
constexpr char read_error_text[] = "Read error";

struct Tables {
    uint8_t reversed[256];  // bit k moved to bit 7 - k
    uint8_t odd[256];       // 1 when the byte has an odd number of one bits
    uint8_t hex_value[256]; // 0 to 15 for a hexadecimal digit, else 0
    char hex_pair[512];     // "%02X" of each byte
};

constexpr Tables make_tables() {
    Tables t{};
    constexpr char digits[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        int r = 0;
        int ones = 0;
        for (int k = 0; k < 8; ++k) {
            if (b & (1 << k)) {
                r |= 0x80 >> k;
                ++ones;
            }
        }
        t.reversed[b] = static_cast<uint8_t>(r);
        t.odd[b] = static_cast<uint8_t>(ones & 1);
        if (b >= '0' && b <= '9')
            t.hex_value[b] = static_cast<uint8_t>(b - '0');
        else if (b >= 'A' && b <= 'F')
            t.hex_value[b] = static_cast<uint8_t>(b - 'A' + 10);
        else if (b >= 'a' && b <= 'f')
            t.hex_value[b] = static_cast<uint8_t>(b - 'a' + 10);
        t.hex_pair[2 * b] = digits[b >> 4];
        t.hex_pair[2 * b + 1] = digits[b & 0x0F];
    }
    return t;
}

constexpr Tables tables = make_tables();

// Character offsets of the text; 0 for a width that has no characters.
uint8_t character_offset(uint8_t width) {
    switch (width) {
    case 4:
    case 5:
        return 48;
    case 6:
    case 7:
        return 32;
    default:
        return 0;
    }
}

int put_text(char* text, const char* message, int result) {
    for (int i = 0;; ++i) {
        text[i] = message[i];
        if (message[i] == '\0')
            return result;
    }
}

// Length of a NUL-terminated text, counted no further than limit + 1, which
// is enough to tell whether it exceeds limit. memchr reads no byte after
// the first NUL it meets.
int bounded_length(const char* text, int limit) {
    const void* nul = std::memchr(text, 0, static_cast<size_t>(limit) + 1);
    return nul ? static_cast<int>(static_cast<const char*>(nul) - text) : limit + 1;
}

// A character read with its parity checked: the lower width - 1 bits under
// parity 1 (odd) and 2 (even), or 255 when the check fails; every bit under
// any other mode. `value` holds the bits read (at most 8).
int checked(unsigned value, unsigned width, uint8_t parity) {
    const unsigned data_mask = width <= 9 ? 0xFFu >> (9 - width) : 0xFFu;
    const bool odd = tables.odd[value] != 0;
    if (parity == 1)
        return odd ? static_cast<int>(value & data_mask) : 255;
    if (parity == 2)
        return odd ? 255 : static_cast<int>(value & data_mask);
    return static_cast<int>(value);
}

int decode_hex(char* text, const uint8_t* raw) {
    int n = raw[0];
    // Trailing zero bytes are blank stripe; one byte always stays.
    while (n > 1 && raw[n] == 0)
        --n;
    char* out = text;
    for (int i = 1; i <= n; ++i, out += 2)
        std::memcpy(out, &tables.hex_pair[2 * raw[i]], 2);
    *out = '\0';
    return 1;
}

// Character values by width (4 to 7) and parity mode, indexed by the
// character's bits in the order they were read, the first one (the
// character's bit 0) the most significant: the value, or 255 when the
// parity check fails.
enum ParityCheck { no_check, odd_check, even_check };

struct ValueTables {
    uint8_t value[4][3][128]; // [width - 4][ParityCheck][bits as read]
};

constexpr ValueTables make_value_tables() {
    ValueTables t{};
    for (unsigned w = 4; w <= 7; ++w) {
        for (unsigned read = 0; read < (1u << w); ++read) {
            const unsigned c = tables.reversed[read << (8 - w)];
            const bool odd = tables.odd[c] != 0;
            const uint8_t data = static_cast<uint8_t>(c & ((1u << (w - 1)) - 1));
            t.value[w - 4][no_check][read] = static_cast<uint8_t>(c);
            t.value[w - 4][odd_check][read] = odd ? data : 255;
            t.value[w - 4][even_check][read] = odd ? 255 : data;
        }
    }
    return t;
}

constexpr ValueTables value_tables = make_value_tables();

// Two characters at once for widths 4 and 5, indexed by their 2 * width
// bits as read (the first character's in the upper half): their two text
// bytes (offset 48 plus value) in bits 0 to 15, the XOR of their values in
// bits 16 to 23, and bit 31 set when either fails its parity check.
struct PairTables {
    uint32_t entry[2][3][1024]; // [width - 4][ParityCheck][bits as read]
};

constexpr PairTables make_pair_tables() {
    PairTables t{};
    for (unsigned w = 4; w <= 5; ++w) {
        for (unsigned check = 0; check < 3; ++check) {
            const uint8_t* value = value_tables.value[w - 4][check];
            for (unsigned read = 0; read < (1u << (2 * w)); ++read) {
                const unsigned first = value[read >> w];
                const unsigned second = value[read & ((1u << w) - 1)];
                uint32_t e = ((48 + first) & 0xFFu) | ((48 + second) & 0xFFu) << 8 |
                             ((first ^ second) & 0xFFu) << 16;
                if (first == 255 || second == 255)
                    e |= 0x80000000u;
                t.entry[w - 4][check][read] = e;
            }
        }
    }
    return t;
}

constexpr PairTables pair_tables = make_pair_tables();

// One track of characters of W bits (4 to 7) read from `data` (`size`
// bytes, most significant bit first). `pos` is the stream bit reached,
// where the cursor goes afterwards. Characters are looked up by their bits
// as read (value_tables), so the stream needs no reversal.
template <unsigned W> class TrackReader {
  public:
    TrackReader(const uint8_t* data, unsigned size, uint8_t parity, uint8_t end)
        : data_(data), size_(size), end_bit_(8 * size),
          value_(value_tables.value[W - 4][check_of(parity)]),
          pair_(W <= 5 ? pair_tables.entry[(W - 4) & 1][check_of(parity)] : nullptr) {
        const bool check = parity == 1 || parity == 2;
        // The value bits of a character as read: all of them, or all but
        // the parity bit, read last.
        const unsigned value_bits = check ? char_mask & ~1u : char_mask;
        const unsigned value_mask = check ? char_mask >> 1 : char_mask;
        // An end sentinel wider than the value never matches.
        ends_ = (end <= value_mask ? 1 : 0) + (W == 5 && end != 15 ? 2 : 0);
        const unsigned end_as_read = tables.reversed[end & char_mask] >> (8 - W);
        const unsigned fifteen_as_read = tables.reversed[15] >> (8 - W);
        for (unsigned j = 0; j < 8; ++j) {
            value_fields_ |= uint64_t{value_bits} << field_shift(j);
            end_fields_ |= uint64_t{end_as_read} << field_shift(j);
            fifteen_fields_ |= uint64_t{fifteen_as_read} << field_shift(j);
        }
    }

    // The next character's value, or 255 for the end of the data or a
    // parity error. A character that reaches the last bit of the data is
    // not trusted, even when that bit is its own last one.
    unsigned next() {
        if (pos + W >= end_bit_) {
            pos = end_bit_;
            return 255;
        }
        const unsigned byte = pos >> 3, bit = pos & 7;
        unsigned window = unsigned{data_[byte]} << 8;
        if (bit + W > 8)
            window |= data_[byte + 1];
        pos += W;
        return value_[(window >> (16 - bit - W)) & char_mask];
    }

    // Reads on while the characters are plain data: a correct parity, not
    // the end sentinel (nor 15 at width 5), and room in the text (`length`
    // characters stored, at most 255). Eight characters per step, all of
    // them before the last bit of the data and taken from the eight data
    // bytes from pos on, read as one big-endian word. Stops before the first
    // character that is not plain data, and where eight more do not fit
    // (next() reads those one by one).
    void plain_data(char* text, int& length, unsigned& lrc, uint8_t offset, unsigned end) {
        // Works on copies: text is a char buffer, which may alias anything,
        // so each store into it would otherwise reload every member.
        TrackReader in = *this;
        int n = length;
        unsigned x = lrc;
        const unsigned other_end = W == 5 ? 15 : end;
        while (in.pos + 8 * W < in.end_bit_ && (in.pos >> 3) + 8 <= in.size_ && n + 8 <= 255) {
            const uint8_t* bytes = in.data_ + (in.pos >> 3);
            uint64_t word = 0;
#pragma GCC unroll 8
            for (unsigned i = 0; i < 8; ++i)
                word = word << 8 | bytes[i];
            // The next stream bit is now bit 63.
            word <<= in.pos & 7;
            if (!in.eight_plain(word, text + n, x, offset)) {
                // One of the eight is not plain data: the ones before it are.
                unsigned j = 0;
                for (; j < 8; ++j) {
                    const unsigned v =
                        in.value_[static_cast<unsigned>(word >> field_shift(j)) & char_mask];
                    if (v == 255 || v == end || v == other_end)
                        break;
                    text[n + j] = static_cast<char>(static_cast<uint8_t>(offset + v));
                    x ^= v;
                }
                n += static_cast<int>(j);
                in.pos += j * W;
                break;
            }
            n += 8;
            in.pos += 8 * W;
        }
        pos = in.pos;
        length = n;
        lrc = x;
    }

    unsigned pos = 0;

  private:
    static constexpr unsigned char_mask = (1u << W) - 1;

    // Where the bits of character j of a block lie in its word.
    static constexpr unsigned field_shift(unsigned j) {
        return 64 - (j + 1) * W;
    }

    static ParityCheck check_of(uint8_t parity) {
        return parity == 1 ? odd_check : parity == 2 ? even_check : no_check;
    }

    // When the eight characters of `word` are all plain data: stores them
    // at `out`, XORs their values into `lrc` and gives true. Otherwise
    // gives false and changes nothing. Widths 4 and 5 take two characters
    // per table entry, widths 6 and 7 one.
    bool eight_plain(uint64_t word, char* out, unsigned& lrc, uint8_t offset) const {
        if (has_end(word & value_fields_))
            return false;
        uint64_t chars = 0; // the eight text bytes, the first in the low bits
        unsigned x = 0;
        unsigned faults = 0;
        if constexpr (W <= 5) {
            constexpr unsigned pair_mask = (1u << (2 * W)) - 1;
#pragma GCC unroll 4
            for (unsigned k = 0; k < 4; ++k) {
                const uint32_t e =
                    pair_[static_cast<unsigned>(word >> field_shift(2 * k + 1)) & pair_mask];
                faults |= e;
                x ^= e;
                chars |= uint64_t{e & 0xFFFFu} << (16 * k);
            }
            faults >>= 24;
            x >>= 16;
        } else {
#pragma GCC unroll 8
            for (unsigned j = 0; j < 8; ++j) {
                const unsigned v =
                    value_[static_cast<unsigned>(word >> field_shift(j)) & char_mask];
                faults |= v;
                x ^= v;
                chars |= uint64_t{static_cast<uint8_t>(offset + v)} << (8 * j);
            }
        }
        if ((faults & 0x80) != 0)
            return false;
#pragma GCC unroll 8
        for (unsigned j = 0; j < 8; ++j)
            out[j] = static_cast<char>(static_cast<uint8_t>(chars >> (8 * j)));
        lrc ^= x & 0xFFu;
        return true;
    }

    // True when one of the eight W-bit fields of `values` (each cut to the
    // value bits) equals an end, as read: a field that is zero after the XOR
    // is the one whose top bit survives (z - 1) & ~z. A borrow can flag a
    // field only above a zero one, so any flag means a match.
    bool has_end(uint64_t values) const {
        constexpr uint64_t ones = [] {
            uint64_t r = 0;
            for (unsigned j = 0; j < 8; ++j)
                r |= uint64_t{1} << field_shift(j);
            return r;
        }();
        constexpr uint64_t tops = ones << (W - 1);
        uint64_t hits = 0;
        if (ends_ & 1) {
            const uint64_t z = values ^ end_fields_;
            hits |= (z - ones) & ~z & tops;
        }
        if (ends_ & 2) {
            const uint64_t z = values ^ fifteen_fields_;
            hits |= (z - ones) & ~z & tops;
        }
        return hits != 0;
    }

    const uint8_t* data_;
    unsigned size_, end_bit_;
    const uint8_t* value_;
    const uint32_t* pair_;        // widths 4 and 5
    unsigned ends_;               // bit 0: the end sentinel, bit 1: 15
    uint64_t value_fields_ = 0;   // the value bits of each field
    uint64_t end_fields_ = 0;     // the end sentinel in each field, as read
    uint64_t fifteen_fields_ = 0; // 15 in each field, as read
};

template <unsigned W>
int decode_characters(Cursor& cursor, char* text, const uint8_t* raw, uint8_t parity,
                      uint8_t offset, uint8_t start, uint8_t end) {
    TrackReader<W> in(raw + 1, raw[0], parity, end);
    // Width 5 tracks start with ";" or "=" and end with "?" whatever the
    // caller names.
    const unsigned other_end = W == 5 ? 15 : end;
    int result = -1;
    unsigned c = in.next();
    if (c != 255 && (c == start || (W == 5 && (c == 11 || c == 13)))) {
        // The text position is 8-bit: 255 characters and the NUL at most.
        int pos = 0;
        text[pos++] = static_cast<char>(static_cast<uint8_t>(offset + c));
        unsigned lrc = c;
        bool ended = false;
        for (;;) {
            in.plain_data(text, pos, lrc, offset, end);
            c = in.next();
            if (c == 255 || pos == decoded_text_size - 1)
                break;
            text[pos++] = static_cast<char>(static_cast<uint8_t>(offset + c));
            lrc ^= c;
            if (c == end || c == other_end) {
                ended = true;
                break;
            }
        }
        if (ended) {
            c = in.next();
            if (c != 255 && lrc == c) {
                text[pos] = '\0';
                result = pos;
            }
        }
    }
    cursor.byte = static_cast<uint8_t>(in.pos >> 3);
    cursor.bit = static_cast<uint8_t>(in.pos & 7);
    return result < 0 ? put_text(text, read_error_text, -1) : result;
}

// What the encoder writes for each text byte, by width (4 to 7) and by the
// top bit of widths 5 and 7: the character's value (byte - offset, modulo
// 256) cut to the width, or cut to width - 1 bits with a top bit that is
// the odd or even parity bit or 0.
enum TopBit { no_top_bit, odd_parity_bit, even_parity_bit, zero_top_bit };

struct CodeTables {
    uint8_t code[4][4][256]; // [width - 4][TopBit][text byte]
};

constexpr CodeTables make_code_tables() {
    CodeTables t{};
    for (unsigned w = 4; w <= 7; ++w) {
        const unsigned offset = w <= 5 ? 48 : 32;
        for (unsigned top = 0; top < 4; ++top) {
            for (unsigned b = 0; b < 256; ++b) {
                const unsigned v = (b - offset) & 0xFFu;
                unsigned code = v & ((1u << w) - 1);
                if (top != no_top_bit) {
                    code = v & ((1u << (w - 1)) - 1);
                    const bool odd = tables.odd[code] != 0;
                    if ((top == odd_parity_bit && !odd) || (top == even_parity_bit && odd))
                        code |= 1u << (w - 1);
                }
                t.code[w - 4][top][b] = static_cast<uint8_t>(code);
            }
        }
    }
    return t;
}

constexpr CodeTables code_tables = make_code_tables();

// Writes start sentinel, text, end sentinel and LRC as characters of W bits
// (4 to 7) into `data`, least significant bit first. The caller has checked
// that they fit in the stream's capacity and cleared the bytes they reach,
// so whole bytes are stored rather than ORed. Returns the stream's length
// in bits.
template <unsigned W>
unsigned encode_characters(uint8_t* data, const uint8_t* chars, int length, uint8_t parity,
                           uint8_t start, uint8_t end) {
    constexpr uint8_t offset = W <= 5 ? 48 : 32;
    TopBit top = no_top_bit;
    if (parity != 0 && (W == 5 || W == 7))
        top = parity == 1 ? odd_parity_bit : parity == 2 ? even_parity_bit : zero_top_bit;
    const uint8_t* code = code_tables.code[W - 4][top];
    // A value's code is that of the text byte value + offset.
    auto code_of = [&](uint8_t value) {
        return uint64_t{code[static_cast<uint8_t>(value + offset)]};
    };

    // acc holds the bits not yet stored, the first as bit 0.
    uint64_t acc = code_of(start);
    unsigned held = W;
    unsigned out = 0;
    uint8_t lrc = start;
    // Eight characters fill W bytes, so `held` stays W from block to block.
    int i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t block = 0;
#pragma GCC unroll 8
        for (unsigned j = 0; j < 8; ++j)
            block |= uint64_t{code[chars[i + j]]} << (j * W);
        // The eight values (byte - offset, each byte on its own, without
        // borrows between them) XORed together; the bytes' order in the
        // word does not matter.
        uint64_t bytes;
        std::memcpy(&bytes, chars + i, 8);
        constexpr uint64_t high = 0x8080808080808080u;
        constexpr uint64_t offsets = offset * 0x0101010101010101u;
        uint64_t values = ((bytes | high) - offsets) ^ ((bytes ^ ~offsets) & high);
        values ^= values >> 32;
        values ^= values >> 16;
        values ^= values >> 8;
        lrc ^= static_cast<uint8_t>(values);
        acc |= block << W;
#pragma GCC unroll 8
        for (unsigned k = 0; k < W; ++k)
            data[out + k] = static_cast<uint8_t>(acc >> (8 * k));
        out += W;
        acc >>= 8 * W;
    }
    auto put = [&](uint64_t c) {
        acc |= c << held;
        held += W;
        if (held >= 32) {
            for (unsigned k = 0; k < 4; ++k)
                data[out + k] = static_cast<uint8_t>(acc >> (8 * k));
            out += 4;
            acc >>= 32;
            held -= 32;
        }
    };
    for (; i < length; ++i) {
        put(code[chars[i]]);
        lrc ^= static_cast<uint8_t>(chars[i] - offset);
    }
    put(code_of(end));
    lrc ^= end;
    put(code_of(lrc));
    for (unsigned k = 0; 8 * k < held; ++k)
        data[out + k] = static_cast<uint8_t>(acc >> (8 * k));
    return 8 * out + held;
}

} // namespace

int get_trackbyte(int width_arg, int parity_arg) {
    Cursor& cursor = shared;
    const unsigned width = static_cast<uint8_t>(width_arg);
    const uint8_t parity = static_cast<uint8_t>(parity_arg);
    // Nothing left (or nothing decoded yet): never touch the data.
    if (cursor.byte >= cursor.size)
        return 255;
    const unsigned pos = 8u * cursor.byte + cursor.bit;
    // A character that reaches the last bit of the data is not trusted,
    // even when that bit was its own last one.
    if (pos + width >= 8u * cursor.size) {
        cursor.byte = cursor.size;
        cursor.bit = 0;
        return 255;
    }
    // The first 8 bits of the character (a wider one keeps only those):
    // the 8 stream bits from pos on, taken from the byte that holds pos and
    // from the next byte only when the bits kept reach into it.
    unsigned value = 0;
    if (width != 0) {
        const unsigned kept = width < 8 ? width : 8;
        unsigned window = unsigned{cursor.data[cursor.byte]} << 8;
        if (cursor.bit + kept > 8)
            window |= cursor.data[cursor.byte + 1];
        value = tables.reversed[(window >> (8 - cursor.bit)) & 0xFFu] & ((1u << kept) - 1);
    }
    const unsigned after = pos + width;
    cursor.byte = static_cast<uint8_t>(after >> 3);
    cursor.bit = static_cast<uint8_t>(after & 7);
    return checked(value, width, parity);
}

namespace {

int decode_with(Cursor& cursor, char* text, const uint8_t* raw, int width_arg, int parity,
                int start_sentinel, int end_sentinel) {
    if (text == nullptr || raw == nullptr)
        return -1;
    const uint8_t width = static_cast<uint8_t>(width_arg);
    if (raw[0] == 0)
        return put_text(text, no_data_text, 0);
    if (width == 8)
        return decode_hex(text, raw);
    const uint8_t offset = character_offset(width);
    if (offset == 0)
        return put_text(text, read_error_text, -1);

    cursor.data = raw + 1;
    cursor.size = raw[0];
    const uint8_t p = static_cast<uint8_t>(parity);
    const uint8_t start = static_cast<uint8_t>(start_sentinel);
    const uint8_t end = static_cast<uint8_t>(end_sentinel);
    switch (width) {
    case 4:
        return decode_characters<4>(cursor, text, raw, p, offset, start, end);
    case 5:
        return decode_characters<5>(cursor, text, raw, p, offset, start, end);
    case 6:
        return decode_characters<6>(cursor, text, raw, p, offset, start, end);
    default:
        return decode_characters<7>(cursor, text, raw, p, offset, start, end);
    }
}

} // namespace

int decode_track(char* text, const uint8_t* raw, int width, int parity, int start_sentinel,
                 int end_sentinel) {
    return decode_with(shared, text, raw, width, parity, start_sentinel, end_sentinel);
}

int decode_track_reentrant(char* text, const uint8_t* raw, int width, int parity,
                           int start_sentinel, int end_sentinel) {
    Cursor own;
    return decode_with(own, text, raw, width, parity, start_sentinel, end_sentinel);
}

namespace {

int encode_with(Cursor& cursor, const char* text, uint8_t* raw, int width_arg, int parity,
                int start_sentinel, int end_sentinel) {
    if (text == nullptr || raw == nullptr)
        return -1;
    if (text[0] == '\0') {
        raw[0] = 0;
        return 0;
    }
    const uint8_t width = static_cast<uint8_t>(width_arg);
    // Every refusal leaves this blank buffer: count 0 writes an empty track,
    // where a truncated one would make an unreadable card.
    std::memset(raw, 0, 128);

    if (width == 8) {
        // 255 digit pairs fill the count byte; a final odd digit is ignored.
        const int length = bounded_length(text, 2 * 255 + 1);
        const int n = length / 2;
        if (n > 255)
            return -1;
        raw[0] = static_cast<uint8_t>(n);
        const uint8_t* digits = reinterpret_cast<const uint8_t*>(text);
        for (int j = 0; j < n; ++j) {
            const unsigned b =
                16u * tables.hex_value[digits[2 * j]] + tables.hex_value[digits[2 * j + 1]];
            // The writer sends each byte least significant bit first.
            raw[j + 1] = tables.reversed[b];
        }
        return n;
    }

    const uint8_t offset = character_offset(width);
    if (offset == 0)
        return -1;
    // (length + 3) characters of `width` bits must fit in 1008 bits.
    const int max_length = encoded_stream_bytes * 8 / width - 3;
    const int length = bounded_length(text, max_length);
    if (length > max_length)
        return -1;

    cursor.data = raw + 1;
    raw[128] = 0;
    // get_trackbyte may continue on this buffer: keep it within the 128
    // data bytes.
    if (cursor.size > encoded_track_size - 1)
        cursor.size = encoded_track_size - 1;

    const uint8_t* chars = reinterpret_cast<const uint8_t*>(text);
    const uint8_t p = static_cast<uint8_t>(parity);
    const uint8_t start = static_cast<uint8_t>(start_sentinel);
    const uint8_t end = static_cast<uint8_t>(end_sentinel);
    unsigned bits;
    switch (width) {
    case 4:
        bits = encode_characters<4>(raw + 1, chars, length, p, start, end);
        break;
    case 5:
        bits = encode_characters<5>(raw + 1, chars, length, p, start, end);
        break;
    case 6:
        bits = encode_characters<6>(raw + 1, chars, length, p, start, end);
        break;
    default:
        bits = encode_characters<7>(raw + 1, chars, length, p, start, end);
        break;
    }
    cursor.byte = static_cast<uint8_t>(bits >> 3);
    cursor.bit = static_cast<uint8_t>(bits & 7);
    raw[0] = static_cast<uint8_t>(cursor.byte + 2);
    return raw[0];
}

} // namespace

int encode_track(const char* text, uint8_t* raw, int width, int parity, int start_sentinel,
                 int end_sentinel) {
    return encode_with(shared, text, raw, width, parity, start_sentinel, end_sentinel);
}

int encode_track_reentrant(const char* text, uint8_t* raw, int width, int parity,
                           int start_sentinel, int end_sentinel) {
    Cursor own;
    return encode_with(own, text, raw, width, parity, start_sentinel, end_sentinel);
}

} // namespace tolvex::codec
