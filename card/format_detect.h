// Finding a track's character layout from its raw bits alone: the width of
// its characters, their parity, the direction the card was swiped and where
// the start sentinel begins.
//
// A raw track is read as the codec reads it (tolvex::codec): characters of
// `width` bits (4 to 7), the first bit of each its least significant, under
// odd or even parity the last bit the parity bit; text characters are the
// values plus 48 (widths 4 and 5) or 32 (widths 6 and 7); a track is a
// start sentinel, data, an end sentinel and the longitudinal redundancy
// check (LRC), the XOR of the values before it. A card swiped the other way
// round gives the same bits in reverse order.
//
// Every width, parity mode (odd, even, none) and direction is tried, from
// every start offset that puts the track's first one bit into the first
// character, and from the first place a start sentinel's bits appear after
// that (bits before a start sentinel are noise then). Each reading gathers
// evidence, counted in bits (each bit halves the odds that random bits
// would show it):
//   +1 per character with a correct parity bit, -6 per wrong one;
//   +4 for a start sentinel the track layouts use ("%" at widths 6 and 7,
//      ";" at 4 and 5);
//   +2 for an end sentinel ("?") ending the data, -4 for none;
//   +data bits for a matching LRC after it, -4 for a wrong one;
//   +1 per zero bit after the LRC (blank stripe), up to 8; -4 when bits
//      set follow;
//   -3 when bits set come before the start sentinel;
//   per data character: what it says about the format, by how many of the
//      format's characters are usual on tracks (digits, capital letters,
//      space and the separators ^ = $ / - . ,): a usual one gains
//      log2(characters / usual ones), e.g. 0.6 bits at 5-bit odd parity;
//      another printable one costs 3, one that is not printable or
//      repeats the start sentinel 6.
// The score is the sum rounded down to whole bits. A reading that is far
// behind after 24 characters (under -32 bits) stops there: its score and
// text are those of what it read. Readings with score
// `detect_threshold` or more count as found; under it the track's format
// is "not found", whatever the best reading says. Without parity a track
// has only its sentinels, LRC, blank stripe and characters to show: a
// short one (under about 20 characters at width 5, 10 at width 6) stays
// under the threshold, as noise between blank stripe would otherwise pass.
//
// The answer depends on the bits alone (same bits, same answer, same
// order). Nothing here allocates, keeps state or uses the codec's cursor:
// any thread may call it at any time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvex::card {

// Evidence needed for a reading to count as the track's format.
constexpr int detect_threshold = 25;
// Readings kept, best first: one per width, parity and direction.
constexpr int detect_max_candidates = 8;
// Text of a reading and its NUL: 255 characters (the codec's longest
// track), or the hexadecimal dump of 255 bytes.
constexpr int detect_text_size = 511;

enum class Direction : uint8_t { forward = 0, backward = 1 };

// The checks of a reading, as bits of passed and failed. A check in
// neither does not apply (parity under no parity, the LRC without an end
// sentinel, trailing zeros with no bit after the LRC).
enum DetectCheck : unsigned {
    check_parity = 1u << 0,         // every character's parity bit
    check_start_sentinel = 1u << 1, // the first character is "%" or ";"
    check_end_sentinel = 1u << 2,   // "?" ends the data
    check_lrc = 1u << 3,            // the character after the end sentinel
    check_characters = 1u << 4,     // every data character printable, none the start sentinel
    check_leading_zeros = 1u << 5,  // only zero bits before the start sentinel
    check_trailing_zeros = 1u << 6, // only zero bits after the LRC
};

struct DetectCandidate {
    int width = 0;                            // 4 to 7; 8 for the hexadecimal dump
    int parity = 0;                           // 0 none, 1 odd, 2 even (the codec's modes)
    int start_sentinel = 0, end_sentinel = 0; // character values, before the offset
    Direction direction = Direction::forward;
    int start_bit = 0;               // stream bits before the start sentinel, in the direction read
    int end_bit = 0;                 // the stream bit after the LRC (or after the last character)
    int characters = 0;              // text length: start through end sentinel
    int score = 0;                   // evidence in bits
    unsigned passed = 0, failed = 0; // DetectCheck bits
    int parity_errors = 0;           // characters whose parity bit is wrong, LRC included
    int first_parity_error = -1;     // index of the first of them (the LRC: characters)
    char text[detect_text_size] = {}; // 8-bit, NUL-terminated
};

struct DetectResult {
    int count = 0; // candidates filled, best first; 0 for a blank track
    DetectCandidate candidates[detect_max_candidates];
    // The best reading, when it counts as found.
    const DetectCandidate* found() const {
        return count > 0 && candidates[0].score >= detect_threshold ? &candidates[0] : nullptr;
    }
};

// Tries every reading of `size` raw bytes (read order, first bit the most
// significant of data[0]; at most 255). A track with any bit set gets its
// hexadecimal dump (width 8, score 0, forward, the codec's dump text) as
// the last candidate, so that there is always something to show.
void detect_format(const uint8_t* data, size_t size, DetectResult& out);

// The bits of a reading (its direction and start bit) as the codec decodes
// them in its format: forward, the start sentinel at the first bit, zero
// bits after. Writes byte 0 the count (`size`, at most 255) and that many
// data bytes into out (256 bytes).
void aligned_bits(const uint8_t* data, size_t size, Direction direction, int start_bit,
                  uint8_t out[256]);

// "5-bit, odd parity, swiped backwards, LRC ok" and the like: width,
// parity, direction and the LRC; "hexadecimal dump" for width 8.
// Writes at most `n` bytes with the NUL; returns the length it needs.
int describe(const DetectCandidate& c, char* out, size_t n);

} // namespace tolvex::card
