// What a card read means, made once: for each track the text to show, its
// fields in an ISO or licence (AAMVA) layout, whole and masked, its masked
// text, the raw bits that hold masked characters, and the format found from
// raw bits that do not decode in the track's own. Every display of a read
// (the tool's lines, its JSON documents, the web page's) is a formatter over
// this view and enters none of the parsing or masking again.
#pragma once

#include "card/aamva.h"
#include "card/card_image.h"
#include "card/iso.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::card {

// A reading of raw bits (format_detect.h): its format, where it starts, its
// evidence and its text.
struct Reading {
    bool found = false;   // the score reaches detect_threshold (never the hex dump)
    image::Format format; // width 8: nothing but the hexadecimal dump
    bool backward = false;
    int start_bit = 0; // bits before the start sentinel, in the direction read
    int score = 0;
    unsigned passed = 0, failed = 0; // DetectCheck bits
    int parity_errors = 0;
    std::string description; // "5-bit, odd parity, swiped backwards, LRC ok"
    std::string text;        // start through end sentinel

    // Found, with every character's parity, the end sentinel and the LRC
    // checking out: its text is the track's. A reading with a fault names
    // the fault, but its text is no more than a guess.
    bool clean() const;
};

// The readings of raw bits (read order), best first, the hexadecimal dump
// last; none for a blank track.
std::vector<Reading> readings(const std::vector<uint8_t>& raw);

// A track as the reader gave it.
struct TrackSource {
    int track = 0;         // 1 to 3
    std::string_view text; // decoded in the track's ISO format, "" when it did not decode
    // Read order; null for a text read.
    const std::vector<uint8_t>* raw = nullptr;
    int decode_result = 0; // the decoder's result on raw: > 0 decoded
};

struct TrackView {
    int track = 0;
    // Raw bits that do not decode in the track's ISO format: the best
    // reading of them (none for a blank track).
    std::optional<Reading> detected;
    // The text to show: the decoded one, else a clean reading's.
    std::string text;
    // With its private characters masked (masked_text).
    std::string text_masked;
    // And with every account number of the card's other tracks' fields
    // masked too, wherever it stands in this track's text.
    std::string text_masked_card;
    // The reading's text masked, when there is a reading.
    std::string detected_text_masked;
    // The track's fields, whole and masked: a licence's layout, else an ISO
    // one (never both). A raw track's ISO fields know their LRC.
    std::optional<AamvaFields> aamva, aamva_masked;
    std::optional<IsoFields> iso, iso_masked;
    // A raw track: for each bit, whether it belongs to a masked character
    // (hidden_raw_bits), and the raw bytes as hex with those bytes "**".
    std::vector<bool> raw_hidden;
    std::string raw_masked;

    TrackView() = default;
    TrackView(const TrackView&) = default;
    TrackView(TrackView&&) = default;
    TrackView& operator=(const TrackView&) = default;
    TrackView& operator=(TrackView&&) = default;
    // The whole forms are card data: wiped with the view.
    ~TrackView();
};

struct CardView {
    TrackView tracks[3];
};

// The view of a read's three tracks: the card library's one pass over it.
CardView view_card(const TrackSource (&tracks)[3]);

} // namespace tolvex::card
