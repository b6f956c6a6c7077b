#include "tests/support/differential.h"

#include "codec/track_codec.h"
#include "tests/support/codec_fixtures.h"
#include "tests/support/reference_codec.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <sstream>
#include <vector>

namespace tolvex::test {
namespace {

namespace lib = tolvex::codec;
namespace ref = tolvex::test::reference;

using Bytes = std::vector<uint8_t>;

// The scenario's bytes, read in order; 0 once they run out.
class Source {
  public:
    Source(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? bytes_[pos_++] : 0; }
    int any_int() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = v << 8 | byte();
        return static_cast<int>(v);
    }
    // Mostly 4 to 8; sometimes 0 to 15, or any int (only the low 8 bits
    // count, so 261 is width 5).
    int width() {
        const uint8_t b = byte();
        if (b < 200)
            return 4 + b % 5;
        if (b < 240)
            return b % 16;
        return any_int();
    }
    int parity() {
        const uint8_t b = byte();
        if (b < 210)
            return b % 3;
        if (b < 240)
            return b;
        return any_int();
    }
    // A character value that fits `bits`, or sometimes any byte or int.
    int sentinel(int bits) {
        const uint8_t b = byte();
        if (b < 220)
            return byte() & ((1 << bits) - 1);
        if (b < 245)
            return byte();
        return any_int();
    }

  private:
    const uint8_t* bytes_;
    size_t size_;
    size_t pos_ = 0;
};

int low8(int v) {
    return v & 0xFF;
}

// Value bits of a character of this width and parity (at least 1).
int value_bits(int width, int parity) {
    const int w = low8(width);
    const int bits = (w < 1 || w > 8) ? 8 : w;
    return (low8(parity) == 1 || low8(parity) == 2) && bits > 1 ? bits - 1 : bits;
}

int longest_text(int width) {
    const int w = low8(width);
    return (w >= 4 && w <= 7) ? 1008 / w - 3 : 250;
}

struct Args {
    int width, parity, start, end;
};

std::ostream& operator<<(std::ostream& os, const Args& a) {
    return os << "width " << a.width << " parity " << a.parity << " sentinels " << a.start
              << " and " << a.end;
}

class Scenario {
  public:
    explicit Scenario(Source& in) : in_(in) {}

    std::string run() {
        park();
        for (int step = 0; step < 12 && !in_.empty() && diff_.str().empty(); ++step) {
            step_ = step;
            switch (in_.byte() % 5) {
            case 0:
                decode_random();
                break;
            case 1:
                decode_track_built();
                break;
            case 2:
                decode_last_encode();
                break;
            case 3:
                encode();
                break;
            default:
                get_run();
                break;
            }
            if (diff_.str().empty())
                compare_kept();
        }
        if (diff_.str().empty())
            drain();
        return diff_.str();
    }

  private:
    // Both cursors on a zero track whose count is drawn: a width-4 decode
    // that fails on its first character (0, not the start sentinel 1). The
    // count limits what get_trackbyte reads after an encode.
    void park() {
        static uint8_t zero_track[256];
        zero_track[0] = static_cast<uint8_t>(1 + in_.byte() % 255);
        char text_lib[256], text_ref[256];
        lib::decode_track(text_lib, zero_track, 4, 0, 1, 2);
        ref::decode_track(text_ref, zero_track, 4, 0, 1, 2);
    }

    std::ostream& fail(const char* what) {
        diff_ << "step " << step_ << ", " << what << ": ";
        return diff_;
    }

    static std::string first_byte_apart(const Bytes& a, const Bytes& b) {
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i] != b[i])
                return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " against " +
                       std::to_string(b[i]) + " (reference)";
        return "";
    }

    // Decodes `raw` with both (each its own copy, kept alive for the
    // cursor) and compares.
    void decode(const Bytes& raw, const Args& a) {
        const size_t text_size = low8(a.width) == 8 ? std::max<size_t>(8, 2 * raw[0] + 1) : 256;
        const uint8_t filler = in_.byte();
        keep_.push_back(raw);
        Bytes& raw_lib = keep_.back();
        keep_.push_back(raw);
        Bytes& raw_ref = keep_.back();
        Bytes text_lib(text_size, filler), text_ref(text_size, filler);
        const int r_lib = lib::decode_track(reinterpret_cast<char*>(text_lib.data()),
                                            raw_lib.data(), a.width, a.parity, a.start, a.end);
        const int r_ref = ref::decode_track(reinterpret_cast<char*>(text_ref.data()),
                                            raw_ref.data(), a.width, a.parity, a.start, a.end);
        const std::string input = tolvex::test::hex_string(raw.data(), int(raw.size()));
        if (r_lib != r_ref)
            fail("decode") << a << ", raw " << input << ": result " << r_lib << " against " << r_ref
                           << " (reference)";
        else if (text_lib != text_ref)
            fail("decode") << a << ", raw " << input << ": text "
                           << first_byte_apart(text_lib, text_ref);
        else if (raw_lib != raw || raw_ref != raw)
            fail("decode") << a << ", raw " << input << ": the raw input changed";
    }

    void decode_random() {
        Args a{in_.width(), in_.parity(), 0, 0};
        a.start = in_.sentinel(value_bits(a.width, a.parity));
        a.end = in_.sentinel(value_bits(a.width, a.parity));
        const int count = in_.byte();
        Bytes raw(1 + count);
        raw[0] = static_cast<uint8_t>(count);
        for (int i = 1; i <= count; ++i)
            raw[i] = in_.byte();
        decode(raw, a);
    }

    // Start sentinel, characters, end sentinel and LRC in the read layout,
    // then sometimes a bit flipped, the count changed or the stream shifted.
    void decode_track_built() {
        Args a{in_.width(), in_.parity(), 0, 0};
        int w = low8(a.width);
        if (w < 4 || w > 7)
            a.width = w = 4 + w % 4;
        const int bits = value_bits(w, a.parity);
        a.start = in_.sentinel(bits);
        a.end = in_.sentinel(bits);
        const uint8_t how = in_.byte();
        // Lengths up to the 255 characters the text holds, and just over.
        const int length = how < 32 ? 250 + in_.byte() % 8 : in_.byte() % 200;
        // Mostly no data character that ends the track early; else some
        // ends (or 15 at width 5) among them.
        const bool early_ends = how % 4 == 3;
        std::vector<int> data;
        for (int i = 0; i < length; ++i) {
            int v = in_.byte() & ((1 << bits) - 1);
            if (early_ends && in_.byte() < 8)
                v = in_.byte() & 1 ? 15 : low8(a.end) & ((1 << bits) - 1);
            else if (!early_ends && (v == low8(a.end) || (w == 5 && v == 15)))
                v = 0;
            data.push_back(v);
        }
        std::vector<int> values = tolvex::test::framed(low8(a.start) & ((1 << bits) - 1), data,
                                                       low8(a.end) & ((1 << bits) - 1));
        // Characters after the LRC, for get_trackbyte to read on.
        const int tail = in_.byte() % 4;
        for (int i = 0; i < tail; ++i)
            values.push_back(in_.byte() & ((1 << bits) - 1));
        Bytes raw = tolvex::test::read_layout(w, low8(a.parity), values, in_.byte() % 3);
        if (raw.size() > 256)
            raw.resize(256);
        raw[0] = static_cast<uint8_t>(raw.size() - 1);
        switch (how % 8) {
        case 1: { // one bit flipped
            const int bit = in_.byte() * 8 + in_.byte() % 8;
            const size_t i = 1 + size_t(bit / 8) % (raw.size() - 1);
            raw[i] = static_cast<uint8_t>(raw[i] ^ (0x80 >> bit % 8));
            break;
        }
        case 2: // count cut short
            raw[0] = static_cast<uint8_t>(raw[0] > 0 ? raw[0] - 1 - in_.byte() % raw[0] : 0);
            raw.resize(1 + raw[0]);
            break;
        case 3: { // stream shifted by some bits
            const int shift = 1 + in_.byte() % 7;
            for (size_t i = raw.size() - 1; i >= 1; --i)
                raw[i] =
                    static_cast<uint8_t>(raw[i] >> shift | (i > 1 ? raw[i - 1] << (8 - shift) : 0));
            break;
        }
        default:
            break;
        }
        decode(raw, a);
    }

    void decode_last_encode() {
        if (last_encode_.empty())
            return;
        Bytes raw(last_encode_.begin(), last_encode_.begin() + 1 + last_encode_[0]);
        for (size_t i = 1; i < raw.size(); ++i)
            raw[i] = tolvex::test::reversed(raw[i]);
        Args a = last_args_;
        if (in_.byte() % 4 == 0)
            a.parity = in_.parity();
        decode(raw, a);
    }

    void encode() {
        Args a{in_.width(), in_.parity(), 0, 0};
        const int w = low8(a.width);
        a.start = in_.sentinel(value_bits(w, a.parity));
        a.end = in_.sentinel(value_bits(w, a.parity));
        const uint8_t how = in_.byte();
        int length;
        if (how % 4 == 0) // about the longest that fits
            length = (w == 8 ? 510 : longest_text(w)) - 2 + in_.byte() % 5;
        else
            length = in_.byte() % (w == 8 ? 255 : 200);
        std::vector<char> text(length + 1, '\0');
        const int offset = w <= 5 ? 48 : 32;
        for (int i = 0; i < length; ++i) {
            const uint8_t b = in_.byte();
            if (how & 0x10)
                text[i] = static_cast<char>(b); // anything, NUL included
            else if (w == 8)
                text[i] = "0123456789abcdefABCDEF"[b % 22];
            else
                text[i] = static_cast<char>(offset + (b & ((1 << value_bits(w, a.parity)) - 1)));
        }
        const size_t text_length = std::strlen(text.data());
        const size_t raw_size = w == 8 ? std::max<size_t>(128, text_length / 2 + 1) : 129;
        const uint8_t filler = in_.byte();
        keep_.emplace_back(raw_size, filler);
        Bytes& raw_lib = keep_.back();
        keep_.emplace_back(raw_size, filler);
        Bytes& raw_ref = keep_.back();
        const int r_lib =
            lib::encode_track(text.data(), raw_lib.data(), a.width, a.parity, a.start, a.end);
        const int r_ref =
            ref::encode_track(text.data(), raw_ref.data(), a.width, a.parity, a.start, a.end);
        if (r_lib != r_ref)
            fail("encode") << a << ", " << text_length << " characters: result " << r_lib
                           << " against " << r_ref << " (reference)";
        else if (raw_lib != raw_ref)
            fail("encode") << a << ", " << text_length << " characters: raw "
                           << first_byte_apart(raw_lib, raw_ref);
        if (r_lib > 0 && w >= 4 && w <= 7) {
            last_encode_ = raw_lib;
            last_args_ = a;
        }
    }

    void get_run() {
        const int calls = 1 + in_.byte() % 40;
        for (int i = 0; i < calls; ++i) {
            const uint8_t b = in_.byte();
            const int width = b < 128 ? 4 + b % 5 : b < 250 ? b % 20 : in_.any_int();
            const int parity = in_.parity();
            const int r_lib = lib::get_trackbyte(width, parity);
            const int r_ref = ref::get_trackbyte(width, parity);
            if (r_lib != r_ref) {
                fail("get_trackbyte") << "call " << i << " width " << width << " parity " << parity
                                      << ": " << r_lib << " against " << r_ref << " (reference)";
                return;
            }
        }
    }

    // No buffer handed over earlier changed differently. Buffers are kept
    // in pairs (library, reference).
    void compare_kept() {
        for (auto it = keep_.begin(); it != keep_.end(); ++it) {
            const Bytes& a = *it;
            const Bytes& b = *++it;
            if (a != b) {
                fail("afterwards") << "a buffer differs, " << first_byte_apart(a, b);
                return;
            }
        }
    }

    // Where each cursor stands and what is left to read, bit by bit.
    void drain() {
        for (int i = 0; i < 2100; ++i) {
            const int r_lib = lib::get_trackbyte(1, 0);
            const int r_ref = ref::get_trackbyte(1, 0);
            if (r_lib != r_ref) {
                fail("reading the rest bit by bit")
                    << "bit " << i << ": " << r_lib << " against " << r_ref << " (reference)";
                return;
            }
            if (r_lib == 255)
                return;
        }
        fail("reading the rest bit by bit") << "no end after 2100 bits";
    }

    Source& in_;
    int step_ = 0;
    std::ostringstream diff_;
    // Every buffer handed to a codec stays alive to the end: the cursor may
    // point into any of them. A list, so that references stay valid.
    std::list<Bytes> keep_;
    Bytes last_encode_;
    Args last_args_{};
};

} // namespace

std::string first_difference(const uint8_t* bytes, size_t size) {
    Source in(bytes, size);
    return Scenario(in).run();
}

} // namespace tolvex::test
