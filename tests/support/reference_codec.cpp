// The reference track codec, one bit per step (see reference_codec.h):
// kept plain on purpose, the library's codec must give the same results.
//
// A track is a stream of characters of `width` bits: start
// sentinel, data, end sentinel, then a longitudinal redundancy check (LRC)
// character, the XOR of the character values before it. Reads deliver the
// stream most significant bit first within each byte; the writer takes it
// least significant bit first. Both directions move one bit cursor.
#include "tests/support/reference_codec.h"

namespace tolvex::test::reference {
namespace {

// The sizes of codec/track_codec.h.
constexpr int encoded_track_size = 129;
constexpr int encoded_stream_bytes = 126;
constexpr int decoded_text_size = 256;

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
constexpr char hex_digits[] = "0123456789ABCDEF";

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

int count_ones(unsigned v) {
    int n = 0;
    for (; v != 0; v >>= 1)
        n += static_cast<int>(v & 1u);
    return n;
}

uint8_t reverse_bits(uint8_t b) {
    uint8_t r = 0;
    for (int k = 0; k < 8; ++k)
        if (b & (1u << k))
            r = static_cast<uint8_t>(r | (0x80u >> k));
    return r;
}

// Length of a NUL-terminated text, counted no further than limit + 1, which
// is enough to tell whether it exceeds limit.
int bounded_length(const char* text, int limit) {
    int n = 0;
    while (n <= limit && text[n] != '\0')
        ++n;
    return n;
}

int decode_hex(char* text, const uint8_t* raw) {
    int n = raw[0];
    // Trailing zero bytes are blank stripe; one byte always stays.
    while (n > 1 && raw[n] == 0)
        --n;
    int pos = 0;
    for (int i = 1; i <= n; ++i) {
        text[pos++] = hex_digits[raw[i] >> 4];
        text[pos++] = hex_digits[raw[i] & 0x0F];
    }
    text[pos] = '\0';
    return 1;
}

} // namespace

int get_trackbyte(int width_arg, int parity_arg) {
    const uint8_t width = static_cast<uint8_t>(width_arg);
    const uint8_t parity = static_cast<uint8_t>(parity_arg);
    // Nothing left (or nothing decoded yet): never touch the data.
    if (cursor_byte >= cursor_size)
        return 255;
    uint8_t value = 0;
    for (int i = 0; i < width; ++i) {
        if (i < 8 && (cursor_data[cursor_byte] & (0x80u >> cursor_bit)))
            value = static_cast<uint8_t>(value | (1u << i));
        if (++cursor_bit == 8) {
            cursor_bit = 0;
            // A character that reaches the last bit of the data is not
            // trusted, even when that bit was its own last one.
            if (++cursor_byte == cursor_size)
                return 255;
        }
    }
    const bool odd = (count_ones(value) & 1) != 0;
    const unsigned data_mask = width <= 9 ? 0xFFu >> (9 - width) : 0xFFu;
    if (parity == 1)
        return odd ? static_cast<int>(value & data_mask) : 255;
    if (parity == 2)
        return odd ? 255 : static_cast<int>(value & data_mask);
    return value;
}

int decode_track(char* text, const uint8_t* raw, int width_arg, int parity, int start_sentinel,
                 int end_sentinel) {
    if (text == nullptr || raw == nullptr)
        return -1;
    const uint8_t width = static_cast<uint8_t>(width_arg);
    const uint8_t start = static_cast<uint8_t>(start_sentinel);
    const uint8_t end = static_cast<uint8_t>(end_sentinel);
    if (raw[0] == 0)
        return put_text(text, no_data_text, 0);
    if (width == 8)
        return decode_hex(text, raw);
    const uint8_t offset = character_offset(width);
    if (offset == 0)
        return put_text(text, read_error_text, -1);

    cursor_data = raw + 1;
    cursor_size = raw[0];
    cursor_byte = 0;
    cursor_bit = 0;
    cursor_on_output = false;

    int c = get_trackbyte(width, parity);
    if (c == 255)
        return put_text(text, read_error_text, -1);
    // Width 5 tracks start with ";" or "=" whatever the caller names.
    if (c != start && !(width == 5 && (c == 11 || c == 13)))
        return put_text(text, read_error_text, -1);
    // The text position is 8-bit: 255 characters and the NUL at most.
    int pos = 0;
    text[pos++] = static_cast<char>(static_cast<uint8_t>(offset + c));
    int lrc = c;
    for (;;) {
        c = get_trackbyte(width, parity);
        if (c == 255 || pos == decoded_text_size - 1)
            return put_text(text, read_error_text, -1);
        text[pos++] = static_cast<char>(static_cast<uint8_t>(offset + c));
        lrc ^= c;
        if (c == end || (width == 5 && c == 15))
            break;
    }
    c = get_trackbyte(width, parity);
    if (c == 255 || (lrc ^ c) != 0)
        return put_text(text, read_error_text, -1);
    text[pos] = '\0';
    return pos;
}

int hex_digit_value(char ch) {
    const uint8_t c = static_cast<uint8_t>(ch);
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

int put_trackbyte(uint8_t value, int width_arg, int parity_arg) {
    const uint8_t width = static_cast<uint8_t>(width_arg);
    const uint8_t parity = static_cast<uint8_t>(parity_arg);
    if (parity != 0 && (width == 5 || width == 7)) {
        const unsigned data_bits = (1u << (width - 1)) - 1u;
        const bool odd = (count_ones(value & data_bits) & 1) != 0;
        unsigned v = value & data_bits;
        if ((parity == 1 && !odd) || (parity == 2 && odd))
            v |= 1u << (width - 1);
        value = static_cast<uint8_t>(v);
    }
    if (!cursor_on_output || cursor_byte >= encoded_stream_bytes)
        return -1;
    // cursor_on_output guarantees cursor_data came from a writable buffer.
    uint8_t* data = const_cast<uint8_t*>(cursor_data);
    for (int i = 0; i < width; ++i) {
        if (i < 8 && (value & (1u << i)))
            data[cursor_byte] = static_cast<uint8_t>(data[cursor_byte] | (1u << cursor_bit));
        if (++cursor_bit == 8) {
            cursor_bit = 0;
            if (++cursor_byte == encoded_stream_bytes)
                return -1;
        }
    }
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
    for (int i = 0; i < 128; ++i)
        raw[i] = 0;

    if (width == 8) {
        // 255 digit pairs fill the count byte; a final odd digit is ignored.
        const int length = bounded_length(text, 2 * 255 + 1);
        const int n = length / 2;
        if (n > 255)
            return -1;
        raw[0] = static_cast<uint8_t>(n);
        for (int j = 0; j < n; ++j) {
            const int b = 16 * hex_digit_value(text[2 * j]) + hex_digit_value(text[2 * j + 1]);
            // The writer sends each byte least significant bit first.
            raw[j + 1] = reverse_bits(static_cast<uint8_t>(b));
        }
        return n;
    }

    const uint8_t offset = character_offset(width);
    if (offset == 0)
        return -1;
    // (length + 3) characters of `width` bits must fit in 1008 bits.
    const int max_length = encoded_stream_bytes * 8 / width - 3;
    if (bounded_length(text, max_length) > max_length)
        return -1;

    cursor_data = raw + 1;
    raw[128] = 0;
    cursor_byte = 0;
    cursor_bit = 0;
    cursor_on_output = true;
    // get_trackbyte may continue on this buffer: keep it within the 128
    // data bytes.
    if (cursor_size > encoded_track_size - 1)
        cursor_size = encoded_track_size - 1;

    uint8_t lrc = static_cast<uint8_t>(start_sentinel);
    put_trackbyte(static_cast<uint8_t>(start_sentinel), width, parity);
    for (const char* p = text; *p != '\0'; ++p) {
        const uint8_t v = static_cast<uint8_t>(static_cast<uint8_t>(*p) - offset);
        put_trackbyte(v, width, parity);
        lrc ^= v;
    }
    put_trackbyte(static_cast<uint8_t>(end_sentinel), width, parity);
    lrc ^= static_cast<uint8_t>(end_sentinel);
    // Within the checked length the stream never passes its capacity.
    put_trackbyte(lrc, width, parity);
    raw[0] = static_cast<uint8_t>(cursor_byte + 2);
    return raw[0];
}

} // namespace tolvex::test::reference
