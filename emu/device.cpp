#include "emu/device.h"

#include <algorithm>
#include <cstring>

#include "card/card_image.h"

namespace tolvex::emu {

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t FS = 0x1C;
constexpr size_t max_frame = 512;
constexpr size_t malformed = static_cast<size_t>(-1);
// A read reply carries at most 121 characters per track, sentinels included.
constexpr size_t max_track_chars = 121;
// Blank stripe behind written bits, so that the last character of a written
// stream never ends on the last bit a raw read delivers.
constexpr size_t blank_tail = 2;

// The tracks' ISO formats, from the card library's table.
TrackFormat iso_format(int track) {
    const image::Format f = image::iso_format(track);
    return TrackFormat{f.width, f.parity, f.start_sentinel, f.end_sentinel,
                       image::char_offset(f.width)};
}
const TrackFormat iso_formats[3] = {iso_format(1), iso_format(2), iso_format(3)};

int ones(unsigned v) {
    int n = 0;
    for (; v != 0; v >>= 1)
        n += static_cast<int>(v & 1u);
    return n;
}

// Appends one character, bit 0 first, with its parity bit on top (odd or
// even; none: every bit is data).
void put_char(std::vector<bool>& bits, unsigned value, const TrackFormat& f) {
    const int data_bits = f.parity != 0 ? f.width - 1 : f.width;
    value &= (1u << data_bits) - 1;
    if (f.parity != 0 && (ones(value) % 2 == 0) == (f.parity == 1))
        value |= 1u << data_bits;
    for (int i = 0; i < f.width; ++i)
        bits.push_back(((value >> i) & 1u) != 0);
}

// Reads one character at `pos`; -1 at end of stream or on a parity error.
// A character that reaches the stream's last bit counts as the end.
int get_char(const std::vector<uint8_t>& raw, size_t& pos, const TrackFormat& f) {
    const size_t total = raw.size() * 8;
    unsigned value = 0;
    for (int i = 0; i < f.width; ++i) {
        if (pos + 1 >= total)
            return -1;
        if ((raw[pos / 8] >> (7 - pos % 8)) & 1u)
            value |= 1u << i;
        ++pos;
    }
    if (ones(value) % 2 == 0)
        return -1;
    return static_cast<int>(value & ((1u << (f.width - 1)) - 1));
}

} // namespace

const TrackFormat& track_format(int number) {
    return iso_formats[(number >= 1 && number <= 3) ? number - 1 : 1];
}

std::vector<uint8_t> reverse_bits(const uint8_t* data, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = data[i], r = 0;
        for (int k = 0; k < 8; ++k)
            if (b & (1u << k))
                r |= static_cast<uint8_t>(0x80u >> k);
        out[i] = r;
    }
    return out;
}

bool track_from_text(int number, const std::string& text, Track& out) {
    return track_from_text(number, text, track_format(number), out);
}

bool track_from_text(int number, const std::string& text, const TrackFormat& f, Track& out) {
    if (text.empty()) {
        out = Track{};
        return true;
    }
    const char start = static_cast<char>(f.offset + f.start_sentinel);
    const char end = static_cast<char>(f.offset + f.end_sentinel);
    std::string data = text;
    if (!data.empty() && data.front() == start)
        data.erase(0, 1);
    if (!data.empty() && data.back() == end)
        data.pop_back();
    if (data.size() + 2 > max_track_chars)
        return false;
    const int limit = 1 << (f.parity != 0 ? f.width - 1 : f.width);
    std::vector<bool> bits;
    unsigned lrc = static_cast<unsigned>(f.start_sentinel);
    put_char(bits, static_cast<unsigned>(f.start_sentinel), f);
    for (char c : data) {
        const int v = static_cast<unsigned char>(c) - f.offset;
        if (v < 0 || v >= limit || v == f.start_sentinel || v == f.end_sentinel)
            return false;
        put_char(bits, static_cast<unsigned>(v), f);
        lrc ^= static_cast<unsigned>(v);
    }
    put_char(bits, static_cast<unsigned>(f.end_sentinel), f);
    lrc ^= static_cast<unsigned>(f.end_sentinel);
    put_char(bits, lrc, f);

    // The same byte count the codec's encoder gives: every byte the stream
    // fills, plus one or two blank bytes.
    std::vector<uint8_t> raw(bits.size() / 8 + 2, 0);
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            raw[i / 8] |= static_cast<uint8_t>(0x80u >> (i % 8));
    const TrackFormat& own = track_format(number);
    const bool own_format = f.width == own.width && f.parity == own.parity &&
                            f.start_sentinel == own.start_sentinel &&
                            f.end_sentinel == own.end_sentinel;
    out.text = own_format ? std::string(1, start) + data + end : decode_stream(number, raw);
    out.raw = std::move(raw);
    return true;
}

std::string decode_stream(int number, const std::vector<uint8_t>& raw) {
    const TrackFormat& f = track_format(number);
    size_t pos = 0;
    int c = get_char(raw, pos, f);
    const bool start_ok = c == f.start_sentinel || (f.width == 5 && (c == 11 || c == 13));
    if (c < 0 || !start_ok)
        return {};
    std::string text(1, static_cast<char>(f.offset + c));
    unsigned lrc = static_cast<unsigned>(c);
    for (;;) {
        c = get_char(raw, pos, f);
        if (c < 0)
            return {};
        text.push_back(static_cast<char>(f.offset + c));
        lrc ^= static_cast<unsigned>(c);
        if (c == f.end_sentinel || (f.width == 5 && c == 15))
            break;
    }
    c = get_char(raw, pos, f);
    if (c < 0 || (lrc ^ static_cast<unsigned>(c)) != 0)
        return {};
    return text;
}

Track track_from_raw(int number, const std::vector<uint8_t>& raw) {
    Track t;
    t.raw = raw;
    t.text = raw.empty() ? std::string() : decode_stream(number, raw);
    return t;
}

namespace {

std::vector<uint8_t> without_blank_tail(std::vector<uint8_t> raw) {
    while (!raw.empty() && raw.back() == 0)
        raw.pop_back();
    return raw;
}

// The track a raw write leaves. The host's library sends the bits without
// their trailing blank bytes; bits that are a track of the track's own
// format read back with the blank bytes a text write of that track leaves
// (the encoder's count), so that writing what a raw read gave reads back
// the same bytes. Other bits get blank_tail blank bytes.
Track written_raw(int number, const std::vector<uint8_t>& bits) {
    std::vector<uint8_t> raw = bits;
    raw.resize(std::min<size_t>(bits.size() + blank_tail, 255), 0);
    Track t = track_from_raw(number, raw);
    Track as_text;
    if (!t.text.empty() && track_from_text(number, t.text, as_text) &&
        without_blank_tail(as_text.raw) == without_blank_tail(bits))
        return as_text;
    return t;
}

} // namespace

Device::Device() = default;

void Device::power_on() {
    settings_ = Settings{};
    faults_ = Faults{};
    input_.clear();
    replies_.clear();
    pending_ = Pending::none;
    pending_frame_.clear();
}

void Device::receive(const uint8_t* data, size_t n) {
    if (data == nullptr || n == 0)
        return;
    if (trace_)
        trace_(true, data, n);
    input_.insert(input_.end(), data, data + n);
    parse();
}

bool Device::take_reply(Reply& out) {
    if (replies_.empty())
        return false;
    out = std::move(replies_.front());
    replies_.erase(replies_.begin());
    return true;
}

void Device::swipe(const Card& card) {
    card_ = card;
    swipe();
}

void Device::swipe() {
    if (pending_ != Pending::none)
        complete();
}

void Device::parse() {
    for (;;) {
        // Resynchronise on the next ESC.
        auto esc = std::find(input_.begin(), input_.end(), ESC);
        input_.erase(input_.begin(), esc);
        if (input_.size() < 2)
            return;
        size_t len = frame_length();
        if (len == 0 && input_.size() >= max_frame)
            len = malformed;
        if (len == 0)
            return;
        if (len == malformed) {
            input_.erase(input_.begin());
            continue;
        }
        std::vector<uint8_t> frame(input_.begin(), input_.begin() + static_cast<long>(len));
        input_.erase(input_.begin(), input_.begin() + static_cast<long>(len));
        execute(frame.data(), frame.size());
    }
}

size_t Device::frame_length() const {
    const std::vector<uint8_t>& b = input_;
    const size_t n = b.size();
    switch (b[1]) {
    case 'a':
    case 'r':
    case 'm':
    case 'e':
    case 'l':
    case 'x':
    case 'y':
    case 'd':
    case 't':
    case 'v':
    case 0x81:
    case 0x82:
    case 0x83:
    case 0x84:
    case 0x85:
    case 0x86:
    case 0x87:
        return 2;
    case 'c':
    case 'b':
        return n >= 3 ? 3 : 0;
    case 'z':
        return n >= 4 ? 4 : 0;
    case 'o':
        return n >= 5 ? 5 : 0;
    case 'w':
    case 'n':
        break;
    default:
        return 2; // unknown command: dropped by execute()
    }
    static const uint8_t open_prefix[4] = {ESC, 's', ESC, 0x01};
    for (size_t i = 0; i < 4 && 2 + i < n; ++i)
        if (b[2 + i] != open_prefix[i])
            return malformed;
    if (n < 6)
        return 0;
    if (b[1] == 'w') {
        // Text tracks end at the next ESC and track number; track 3 ends
        // at the first "?" FS.
        size_t p = 6;
        for (uint8_t next = 2; next <= 3; ++next) {
            while (p + 1 < n && !(b[p] == ESC && b[p + 1] == next))
                ++p;
            if (p + 1 >= n)
                return 0;
            p += 2;
        }
        while (p + 1 < n && !(b[p] == '?' && b[p + 1] == FS))
            ++p;
        return p + 1 < n ? p + 2 : 0;
    }
    size_t p = 6;
    for (uint8_t t = 1; t <= 3; ++t) {
        if (t > 1) {
            if (p + 1 >= n)
                return 0;
            if (b[p] != ESC || b[p + 1] != t)
                return malformed;
            p += 2;
        }
        if (p >= n)
            return 0;
        p += 1 + b[p];
    }
    if (p + 1 >= n)
        return 0;
    if (b[p] != '?' || b[p + 1] != FS)
        return malformed;
    return p + 2;
}

void Device::execute(const uint8_t* f, size_t n) {
    const uint8_t cmd = f[1];
    // Any command ends a card operation still waiting for its swipe.
    pending_ = Pending::none;
    pending_frame_.clear();
    switch (cmd) {
    case 'r':
    case 'm':
    case 'w':
    case 'n':
    case 'c':
        pending_ = cmd == 'r'   ? Pending::read
                   : cmd == 'm' ? Pending::raw_read
                   : cmd == 'w' ? Pending::write
                   : cmd == 'n' ? Pending::raw_write
                                : Pending::erase;
        pending_frame_.assign(f, f + n);
        if (settings_.card_present)
            complete();
        return;
    case 'e':
        emit({ESC, static_cast<uint8_t>(faults_.wrong_status ? 'n' : 'y')});
        return;
    case 0x87:
        emit({ESC, '0'});
        return;
    case 'z':
        settings_.leading_zero[0] = f[2];
        settings_.leading_zero[1] = f[3];
        emit({ESC, '0'});
        return;
    case 'l':
        emit({ESC, settings_.leading_zero[0], settings_.leading_zero[1]});
        return;
    case 'b':
        settings_.bpi = f[2];
        emit({ESC, '0'});
        return;
    case 'o':
        std::memcpy(settings_.bpc, f + 2, 3);
        emit({ESC, '0', f[2], f[3], f[4]});
        return;
    case 'x':
    case 'y':
        settings_.hi_co = cmd == 'x';
        emit({ESC, '0'});
        return;
    case 'd':
        emit({ESC, static_cast<uint8_t>(settings_.hi_co ? 'H' : 'L')});
        return;
    case 't':
        emit({ESC, settings_.model, 'S'});
        return;
    case 'v': {
        std::vector<uint8_t> r{ESC};
        r.insert(r.end(), settings_.firmware, settings_.firmware + 8);
        emit(std::move(r));
        return;
    }
    default:
        // Reset, the LEDs, the sensor test and unknown commands: no reply.
        return;
    }
}

void Device::complete() {
    const Pending op = pending_;
    const std::vector<uint8_t> f = std::move(pending_frame_);
    pending_ = Pending::none;
    pending_frame_.clear();
    const uint8_t ok = faults_.wrong_status ? '1' : '0';

    if (op == Pending::read) {
        std::vector<uint8_t> r{ESC, 's'};
        for (int t = 0; t < 3; ++t) {
            r.push_back(ESC);
            r.push_back(static_cast<uint8_t>(t + 1));
            std::string text = card_.tracks[t].text;
            if (t == 0 && faults_.overlong_track)
                text = "%" + std::string(125, 'A') + "?";
            if (text.empty())
                text = "*";
            r.insert(r.end(), text.begin(), text.end());
        }
        r.insert(r.end(), {FS, ESC, ok});
        emit(std::move(r));
        return;
    }
    if (op == Pending::raw_read) {
        std::vector<uint8_t> r{ESC, 's'};
        for (int t = 0; t < 3; ++t) {
            const std::vector<uint8_t>& raw = card_.tracks[t].raw;
            const size_t len = std::min<size_t>(raw.size(), 255);
            r.insert(r.end(), {ESC, static_cast<uint8_t>(t + 1), static_cast<uint8_t>(len)});
            r.insert(r.end(), raw.begin(), raw.begin() + static_cast<long>(len));
        }
        r.insert(r.end(), {'?', FS, ESC, ok});
        emit(std::move(r));
        return;
    }
    if (op == Pending::erase) {
        for (int t = 0; t < 3; ++t)
            if (f[2] & (1u << t))
                card_.tracks[t] = Track{};
        emit({ESC, ok});
        return;
    }
    if (op == Pending::write) {
        // Split the frame at ESC 02, ESC 03 and the closing "?" FS; the
        // frame was complete when it was accepted.
        std::string texts[3];
        size_t p = 6;
        for (int t = 0; t < 3; ++t) {
            size_t q = p;
            if (t < 2) {
                while (!(f[q] == ESC && f[q + 1] == t + 2))
                    ++q;
            } else {
                while (!(f[q] == '?' && f[q + 1] == FS))
                    ++q;
            }
            texts[t].assign(f.begin() + static_cast<long>(p), f.begin() + static_cast<long>(q));
            p = q + 2;
        }
        if (faults_.miswrite) {
            for (std::string& text : texts) {
                // The first data character, after a start sentinel.
                const size_t at = !text.empty() && (text[0] == '%' || text[0] == ';') ? 1 : 0;
                if (at < text.size())
                    text[at] = text[at] == '1' ? '2' : '1';
            }
        }
        Track next[3];
        for (int t = 0; t < 3; ++t) {
            next[t] = card_.tracks[t];
            if (!texts[t].empty() && !track_from_text(t + 1, texts[t], next[t])) {
                emit({ESC, '1'});
                return;
            }
        }
        for (int t = 0; t < 3; ++t)
            card_.tracks[t] = next[t];
        emit({ESC, ok});
        return;
    }
    if (op == Pending::raw_write) {
        size_t p = 6;
        for (int t = 0; t < 3; ++t) {
            if (t > 0)
                p += 2;
            const size_t c = f[p];
            if (c > 0) {
                card_.tracks[t] = written_raw(t + 1, reverse_bits(&f[p + 1], c));
                if (faults_.miswrite) {
                    std::vector<uint8_t> raw = card_.tracks[t].raw;
                    raw[c > 1 ? 1 : 0] ^= 0x10;
                    card_.tracks[t] = track_from_raw(t + 1, raw);
                }
            }
            p += 1 + c;
        }
        emit({ESC, ok});
        return;
    }
}

void Device::emit(std::vector<uint8_t> bytes) {
    if (faults_.silent)
        return;
    Reply r;
    if (faults_.short_reply && !bytes.empty())
        bytes.pop_back();
    size_t first = 0;
    if (faults_.garbage) {
        bytes.insert(bytes.begin(), {0x55, 0xAA});
        first = 2;
    }
    if (faults_.leftover)
        bytes.insert(bytes.end(), {'?', FS});
    if (faults_.pause_ms != 0 && bytes.size() > first + 1) {
        r.pause_at = first + 1;
        r.pause_ms = faults_.pause_ms;
    }
    r.delay_ms = faults_.delay_ms;
    if (trace_)
        trace_(false, bytes.data(), bytes.size());
    r.bytes = std::move(bytes);
    replies_.push_back(std::move(r));
}

} // namespace tolvex::emu
