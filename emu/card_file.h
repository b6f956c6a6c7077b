// Card images for the emulator: a small JSON document naming each track's
// text or raw bytes, e.g.
//   {"tracks": [{"text": "%B123^X?"}, {"raw": "d41192..."}, {}]}
// A track with "text" is encoded in the track's format (sentinels added
// when missing); one with "raw" is kept as given, in read order (most
// significant bit of each byte first), and its text is what it decodes to;
// one with both keeps both as given (a card whose bits and text disagree);
// an empty object or a missing entry is a blank track. Portable; no
// dependency beyond the standard library.
#pragma once

#include "emu/device.h"

#include <string>
#include <vector>

namespace tolvex::emu {

// false with a message naming the fault when the document is not a card.
bool parse_card_json(const std::string& json, Card& card, std::string& error);

// Hexadecimal digits, pairs of them, spaces allowed between pairs.
bool parse_hex(const std::string& hex, std::vector<uint8_t>& out);

// Reads a whole file; false when it cannot be read.
bool read_text_file(const std::string& path, std::string& out);

} // namespace tolvex::emu
