// The device model behind the byte protocol: a reader/writer with one
// virtual card. It parses command frames from the host, keeps the device
// settings and the card, and produces replies in the grammars the library
// reads. It is clock-free and thread-unsafe: a server (pty, HID, a test)
// feeds it bytes, applies each reply's timing and serialises every call.
//
// Behaviour the host can rely on:
//  - Frames may arrive in any chunking, a whole frame at once or byte by
//    byte. Bytes outside a frame (not starting with ESC) are dropped; an
//    unknown command byte drops its ESC and the byte; a frame that does not
//    complete within 512 bytes is dropped.
//  - Read (ESC "r"), raw read (ESC "m"), write (ESC "w"), raw write
//    (ESC "n") and erase (ESC "c" mask) wait for a swipe: the operation
//    stays pending, with no reply, until swipe() is called. With
//    Settings::card_present on they complete at once with the card held.
//    A new frame replaces a pending operation; reset (ESC "a") cancels it.
//  - The read reply always lists tracks 1, 2, 3: ESC "s", then per track
//    ESC, the track number and its text (start sentinel through "?"), the
//    follow bytes ESC between tracks and FS after track 3, then ESC "0". A
//    blank track, or one whose bits do not decode, is sent as a lone "*".
//  - The raw read reply is ESC "s", one block ESC T L data per track (L 0
//    for a blank track), then "?" FS ESC "0".
//  - Write, raw write and erase answer ESC "0" on success. A write whose
//    text the track cannot hold (a character outside the track's set, a
//    sentinel inside the data, more than 121 characters with sentinels)
//    answers ESC "1" and changes nothing. A track given no data (empty
//    text, count 0) keeps what it held.
//  - Erase mask: bit 0 track 1, bit 1 track 2, bit 2 track 3; other bits
//    are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tolvex::emu {

// Character format of one track, as the codec takes it.
struct TrackFormat {
    int width;
    int parity;         // 0 none, 1 odd, 2 even
    int start_sentinel; // character values, before the offset
    int end_sentinel;
    int offset; // 32 for widths 6 and 7, 48 for widths 4 and 5
};

// number 1 to 3; anything else gives the track-2 format.
const TrackFormat& track_format(int number);

// One track of the card. `text` is what a read delivers: start sentinel
// through end sentinel, e.g. "%B123^X?"; empty when the track is blank or
// does not decode. `raw` is the bit stream as a raw read delivers it, most
// significant bit of each byte first; empty when the track is blank.
struct Track {
    std::string text;
    std::vector<uint8_t> raw;

    bool blank() const { return text.empty() && raw.empty(); }
};

struct Card {
    Track tracks[3];
};

// A track from its text. Sentinels are added when missing ("B123" on
// track 1 becomes "%B123?"). The raw form is the codec's encoding with
// each byte's bits reversed into read order (same byte count, trailing
// blank bytes included). false, with `out` untouched, when the track
// cannot hold the text (see the header comment). An empty text gives a
// blank track.
bool track_from_text(int number, const std::string& text, Track& out);

// The same in another character format `f` (a card written in a layout of
// its own): the raw form is the text encoded in `f`, and the text is what
// the device's read, which decodes the track's own format, makes of those
// bits (usually nothing). The track's own format gives the plain form.
bool track_from_text(int number, const std::string& text, const TrackFormat& f, Track& out);

// A track from a raw stream in read order, kept as given; its text is the
// decoded stream, or empty when it does not decode in the track's format.
Track track_from_raw(int number, const std::vector<uint8_t>& raw);

// Decodes a read-order stream in the track's format: the text from start
// sentinel through end sentinel, or empty when the stream does not decode
// (no start sentinel at bit 0, a parity error, no end sentinel, an LRC
// mismatch, or the last character reaching the stream's last bit).
std::string decode_stream(int number, const std::vector<uint8_t>& raw);

// Reverses the bit order of each byte (encoder order <-> read order).
std::vector<uint8_t> reverse_bits(const uint8_t* data, size_t n);

struct Settings {
    uint8_t leading_zero[2] = {61, 22}; // tracks 1 and 3, track 2
    uint8_t bpi = 0xD2;                 // last ESC "b" byte
    uint8_t bpc[3] = {7, 5, 5};         // last ESC "o" bytes
    bool hi_co = true;                  // ESC "d" answers "H" or "L"
    uint8_t model = '3';                // ESC "t" answers ESC model "S"
    char firmware[8] = {'E', 'M', 'U', '-', '2', '.', '0', '0'};
    bool card_present = false; // card ops complete without a swipe
};

// Faults that change replies. They stay until cleared (faults() = {}).
struct Faults {
    bool silent = false;         // no reply at all; commands still act
    bool short_reply = false;    // the last byte of each reply is missing
    bool garbage = false;        // two non-ESC bytes precede each reply
    bool wrong_status = false;   // status "0" becomes "1" (status, read and
                                 // raw read replies); ESC "y" becomes ESC "n"
    uint32_t pause_ms = 0;       // a pause after the first reply byte
    bool overlong_track = false; // track 1 of a read reply has 126
                                 // characters before its "?"
    bool leftover = false;       // each reply is followed by stray bytes
                                 // "?" FS, the tail of a track list
    uint32_t delay_ms = 0;       // wait before each reply
    bool miswrite = false;       // writes store each track changed (the
                                 // first data character of a text, one bit
                                 // of a raw stream), still answering "0"
};

// One reply: one HID message, one burst on a serial line. A server sends
// `bytes` after `delay_ms`, pausing `pause_ms` before bytes[pause_at] when
// pause_ms is not 0.
struct Reply {
    std::vector<uint8_t> bytes;
    uint32_t delay_ms = 0;
    size_t pause_at = 0;
    uint32_t pause_ms = 0;
};

enum class Pending { none, read, raw_read, write, raw_write, erase };

class Device {
  public:
    Device();

    // Bytes from the host, any chunking.
    void receive(const uint8_t* data, size_t n);

    // The next complete reply, in order; false when none waits.
    bool take_reply(Reply& out);
    bool has_reply() const { return !replies_.empty(); }

    // A card passes the head: the card becomes `card` (or stays the one
    // held), then a pending operation completes on it.
    void swipe(const Card& card);
    void swipe();

    Pending pending() const { return pending_; }

    Card& card() { return card_; }
    const Card& card() const { return card_; }
    Settings& settings() { return settings_; }
    Faults& faults() { return faults_; }

    // Back to the power-on state: settings, faults, parser, pending
    // operation and queued replies; the card stays.
    void power_on();

    // Called with every chunk of bytes from the host (from_host true) and
    // every reply as it is queued (false), for a trace of the exchange.
    using TraceFn = std::function<void(bool from_host, const uint8_t* data, size_t n)>;
    void set_trace(TraceFn fn) { trace_ = std::move(fn); }

  private:
    void parse();
    size_t frame_length() const; // 0: incomplete; else whole frame bytes
    void execute(const uint8_t* frame, size_t n);
    void complete();
    void emit(std::vector<uint8_t> bytes);

    Card card_;
    Settings settings_;
    Faults faults_;
    std::vector<uint8_t> input_;
    std::vector<Reply> replies_;
    Pending pending_ = Pending::none;
    std::vector<uint8_t> pending_frame_;
    TraceFn trace_;
};

} // namespace tolvex::emu
