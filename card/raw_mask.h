// Where a raw track holds what masking hides. A raw read is the track's bits
// as they passed the head: its private characters (card/iso.h's
// masked_text) may be in the ISO formats' 5-bit or 7-bit characters, read
// forwards or backwards (a swipe the other way), from any bit. Each such
// reading is masked as a text is, and the bits of every character it masks
// are hidden, so that the hex and a picture of the bits give no more away
// than the masked text does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex::card {

// For each raw bit (read order: the first bit is the most significant bit
// of the first byte), whether it belongs to a masked character of some
// reading of the track.
std::vector<bool> hidden_raw_bits(int track, const std::vector<uint8_t>& raw);

// The raw bytes as lower-case hex pairs (separated by `separator`), a byte
// that holds a hidden bit as "**".
std::string masked_hex(const std::vector<uint8_t>& raw, const std::vector<bool>& hidden,
                       const char* separator = "");

} // namespace tolvex::card
