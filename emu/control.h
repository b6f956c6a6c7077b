// The emulator's control language: one text line per request, shared by
// the control channel of tolvex-emu, its --faults option and the tests.
//
//   swipe                 a card passes the head (completes a pending op)
//   card-present on|off   card operations complete without a swipe
//   fault WORD...         replaces the faults: none, silent, short,
//                         garbage, status, pause[=MS] (250 when no MS),
//                         overlong, leftover, miswrite, delay=MS
//   track N [TEXT]        track N (1-3) becomes TEXT; no TEXT: blank
//   raw N [HEX]           track N holds raw bytes in read order
//   card {JSON}|FILE      the whole card, as a card image (docs/card-image.md)
//   blank                 all three tracks blank
//   power-on              settings, faults and pending op back to start
//
// Each request is answered by one line: "ok", or "error: " and the reason.
#pragma once

#include "emu/device.h"

#include <string>

namespace tolvex::emu {

// Words separated by spaces or commas, as after "fault". false with a
// message for an unknown word; `faults` is untouched then.
bool parse_faults(const std::string& words, Faults& faults, std::string& error);

// Applies one request line (without its line end) and gives the answer
// line (without its line end).
std::string apply_control(Device& device, const std::string& line);

} // namespace tolvex::emu
