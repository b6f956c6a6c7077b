// Track codec. A track is a stream of characters of `width` bits: start
// sentinel, data, end sentinel, then a longitudinal redundancy check (LRC)
// character, the XOR of the character values before it. Reads deliver the
// stream most significant bit first within each byte; the writer takes it
// least significant bit first. Both directions move one bit cursor.
//
// Each step takes a whole character. The decoder holds the stream in a
// 64-bit accumulator whose bit 0 is the next stream bit, filled a byte at a
// time through a bit-reversal table, so a character is the accumulator's
// low `width` bits. The encoder adds each character above the bits already
// held in a 64-bit accumulator and stores four bytes at a time. Parity is a
// table of 256 entries. Every result, every byte written and the cursor
// after each call are those of reading or writing the stream one bit at a
// time.
#include "codec/track_codec.h"

#include <cstring>

namespace tolvex::codec {
namespace {

// The bit cursor, one for the whole library.
//   cursor_data: data byte 0 of the buffer being decoded or encoded.
//   cursor_size: the decoder stops when cursor_byte reaches it. An encode
//                keeps it unless it would reach past the encoder's buffer.
//   cursor_byte, cursor_bit: the next bit. cursor_bit counts from the most
//                significant bit when decoding, from the least when
//                encoding.
const uint8_t* cursor_data = nullptr;
uint8_t cursor_size = 0;
uint8_t cursor_byte = 0;
uint8_t cursor_bit = 0;
// True while cursor_data points into the (writable) buffer of the last
// encode, false after a decode: put_trackbyte writes only in the former.
bool cursor_on_output = false;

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

// The decoder's reading position while it decodes one track. Every
// character it hands out lies wholly before the last bit of the data: one
// that reaches the last bit is not trusted, even when that bit is its own
// last one, and reads as the end of the data.
class StreamReader {
  public:
    StreamReader(const uint8_t* data, unsigned size, unsigned width, uint8_t parity)
        : data_(data), size_(size), end_bit_(8 * size), width_(width),
          char_mask_((1u << width) - 1), check_(parity == 1 || parity == 2), want_odd_(parity == 1),
          value_mask_(check_ ? char_mask_ >> 1 : char_mask_) {}

    // The next character's value, or 255 for the end of the data or a
    // parity error.
    unsigned next() {
        if (pos_ + width_ >= end_bit_) {
            pos_ = end_bit_;
            return 255;
        }
        // The character's bits lie in data bytes before size_, so the bytes
        // still to load hold the ones missing.
        if (held_ < width_) {
            do {
                acc_ |= uint64_t{tables.reversed[data_[loaded_++]]} << held_;
                held_ += 8;
            } while (held_ <= 56 && loaded_ < size_);
        }
        const unsigned c = static_cast<unsigned>(acc_) & char_mask_;
        acc_ >>= width_;
        held_ -= width_;
        pos_ += width_;
        if (check_ && (tables.odd[c] != 0) != want_odd_)
            return 255;
        return c & value_mask_;
    }

    // Leaves the shared cursor where this reading stopped.
    void store_cursor() const {
        cursor_byte = static_cast<uint8_t>(pos_ >> 3);
        cursor_bit = static_cast<uint8_t>(pos_ & 7);
    }

  private:
    const uint8_t* data_;
    unsigned size_, end_bit_, width_, char_mask_;
    bool check_, want_odd_;
    unsigned value_mask_;
    uint64_t acc_ = 0;    // bits from pos_ on, the next one as bit 0
    unsigned held_ = 0;   // bits in acc_
    unsigned loaded_ = 0; // data bytes taken into acc_
    unsigned pos_ = 0;    // stream bits consumed
};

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

int decode_characters(char* text, StreamReader& in, uint8_t width, uint8_t offset, uint8_t start,
                      uint8_t end) {
    // Width 5 tracks start with ";" or "=" and end with "?" whatever the
    // caller names.
    const bool width5 = width == 5;
    const unsigned other_end = width5 ? 15 : end;
    unsigned c = in.next();
    if (c == 255)
        return put_text(text, read_error_text, -1);
    if (c != start && !(width5 && (c == 11 || c == 13)))
        return put_text(text, read_error_text, -1);
    // The text position is 8-bit: 255 characters and the NUL at most.
    int pos = 0;
    text[pos++] = static_cast<char>(static_cast<uint8_t>(offset + c));
    unsigned lrc = c;
    for (;;) {
        c = in.next();
        if (c == 255 || pos == decoded_text_size - 1)
            return put_text(text, read_error_text, -1);
        text[pos++] = static_cast<char>(static_cast<uint8_t>(offset + c));
        lrc ^= c;
        if (c == end || c == other_end)
            break;
    }
    c = in.next();
    if (c == 255 || lrc != c)
        return put_text(text, read_error_text, -1);
    text[pos] = '\0';
    return pos;
}

// Packs characters into the encoder's output, least significant bit first.
// The caller keeps the stream within its capacity and has cleared the
// bytes it reaches, so whole bytes are stored rather than ORed.
class StreamWriter {
  public:
    StreamWriter(uint8_t* data, unsigned width, uint8_t parity) : data_(data), width_(width) {
        // Widths 5 and 7 under any non-zero mode carry a top bit that is
        // the parity bit under modes 1 and 2 and 0 under the others.
        const bool top_bit = parity != 0 && (width == 5 || width == 7);
        data_mask_ = (1u << (top_bit ? width - 1 : width)) - 1;
        parity_on_ = top_bit && (parity == 1 || parity == 2);
        odd_sets_top_ = parity == 2;
    }

    void put(uint8_t value) {
        unsigned code = value & data_mask_;
        if (parity_on_ && (tables.odd[code] != 0) == odd_sets_top_)
            code |= 1u << (width_ - 1);
        acc_ |= uint64_t{code} << held_;
        held_ += width_;
        if (held_ >= 32) {
            for (int k = 0; k < 4; ++k)
                data_[out_ + k] = static_cast<uint8_t>(acc_ >> (8 * k));
            out_ += 4;
            acc_ >>= 32;
            held_ -= 32;
        }
    }

    // Stores the bits still held; returns the stream's length in bits.
    unsigned finish() {
        for (unsigned k = 0; 8 * k < held_; ++k)
            data_[out_ + k] = static_cast<uint8_t>(acc_ >> (8 * k));
        return 8 * out_ + held_;
    }

  private:
    uint8_t* data_;
    unsigned width_;
    unsigned data_mask_;
    bool parity_on_ = false;
    bool odd_sets_top_ = false;
    uint64_t acc_ = 0;  // bits not yet stored, the first as bit 0
    unsigned held_ = 0; // bits in acc_ (under 32 between calls)
    unsigned out_ = 0;  // data bytes stored
};

} // namespace

int get_trackbyte(int width_arg, int parity_arg) {
    const unsigned width = static_cast<uint8_t>(width_arg);
    const uint8_t parity = static_cast<uint8_t>(parity_arg);
    // Nothing left (or nothing decoded yet): never touch the data.
    if (cursor_byte >= cursor_size)
        return 255;
    const unsigned pos = 8u * cursor_byte + cursor_bit;
    // A character that reaches the last bit of the data is not trusted,
    // even when that bit was its own last one.
    if (pos + width >= 8u * cursor_size) {
        cursor_byte = cursor_size;
        cursor_bit = 0;
        return 255;
    }
    // The first 8 bits of the character (a wider one keeps only those):
    // the 8 stream bits from pos on, taken from the byte that holds pos and
    // from the next byte only when the bits kept reach into it.
    unsigned value = 0;
    if (width != 0) {
        const unsigned kept = width < 8 ? width : 8;
        unsigned window = unsigned{cursor_data[cursor_byte]} << 8;
        if (cursor_bit + kept > 8)
            window |= cursor_data[cursor_byte + 1];
        value = tables.reversed[(window >> (8 - cursor_bit)) & 0xFFu] & ((1u << kept) - 1);
    }
    const unsigned after = pos + width;
    cursor_byte = static_cast<uint8_t>(after >> 3);
    cursor_bit = static_cast<uint8_t>(after & 7);
    return checked(value, width, parity);
}

int decode_track(char* text, const uint8_t* raw, int width_arg, int parity, int start_sentinel,
                 int end_sentinel) {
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

    cursor_data = raw + 1;
    cursor_size = raw[0];
    cursor_on_output = false;
    StreamReader in(raw + 1, raw[0], width, static_cast<uint8_t>(parity));
    const int result =
        decode_characters(text, in, width, offset, static_cast<uint8_t>(start_sentinel),
                          static_cast<uint8_t>(end_sentinel));
    in.store_cursor();
    return result;
}

int hex_digit_value(char ch) {
    return tables.hex_value[static_cast<uint8_t>(ch)];
}

int put_trackbyte(uint8_t value, int width_arg, int parity_arg) {
    const unsigned width = static_cast<uint8_t>(width_arg);
    const uint8_t parity = static_cast<uint8_t>(parity_arg);
    if (parity != 0 && (width == 5 || width == 7)) {
        const unsigned data_bits = (1u << (width - 1)) - 1u;
        unsigned v = value & data_bits;
        const bool odd = tables.odd[v] != 0;
        if ((parity == 1 && !odd) || (parity == 2 && odd))
            v |= 1u << (width - 1);
        value = static_cast<uint8_t>(v);
    }
    if (!cursor_on_output || cursor_byte >= encoded_stream_bytes)
        return -1;
    // cursor_on_output guarantees cursor_data came from a writable buffer.
    uint8_t* data = const_cast<uint8_t*>(cursor_data);
    const unsigned pos = 8u * cursor_byte + cursor_bit;
    const unsigned room = 8u * encoded_stream_bytes - pos;
    // The stream stops at its capacity, even in the middle of a character;
    // bits of a character wider than 8 beyond its first 8 are zero.
    const unsigned written = width < room ? width : room;
    const unsigned kept = written < 8 ? written : 8;
    const unsigned bits = value & ((1u << kept) - 1);
    data[cursor_byte] = static_cast<uint8_t>(data[cursor_byte] | (bits << cursor_bit));
    if (cursor_bit + kept > 8)
        data[cursor_byte + 1] =
            static_cast<uint8_t>(data[cursor_byte + 1] | (bits >> (8 - cursor_bit)));
    const unsigned after = pos + written;
    cursor_byte = static_cast<uint8_t>(after >> 3);
    cursor_bit = static_cast<uint8_t>(after & 7);
    if (written == room)
        return -1;
    return cursor_byte + 2;
}

int encode_track(const char* text, uint8_t* raw, int width_arg, int parity, int start_sentinel,
                 int end_sentinel) {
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

    cursor_data = raw + 1;
    raw[128] = 0;
    cursor_on_output = true;
    // get_trackbyte may continue on this buffer: keep it within the 128
    // data bytes.
    if (cursor_size > encoded_track_size - 1)
        cursor_size = encoded_track_size - 1;

    StreamWriter out(raw + 1, width, static_cast<uint8_t>(parity));
    uint8_t lrc = static_cast<uint8_t>(start_sentinel);
    out.put(static_cast<uint8_t>(start_sentinel));
    const uint8_t* chars = reinterpret_cast<const uint8_t*>(text);
    for (int i = 0; i < length; ++i) {
        const uint8_t v = static_cast<uint8_t>(chars[i] - offset);
        out.put(v);
        lrc ^= v;
    }
    out.put(static_cast<uint8_t>(end_sentinel));
    lrc ^= static_cast<uint8_t>(end_sentinel);
    out.put(lrc);
    // Within the checked length the stream never passes its capacity.
    const unsigned bits = out.finish();
    cursor_byte = static_cast<uint8_t>(bits >> 3);
    cursor_bit = static_cast<uint8_t>(bits & 7);
    raw[0] = static_cast<uint8_t>(cursor_byte + 2);
    return raw[0];
}

} // namespace tolvex::codec
