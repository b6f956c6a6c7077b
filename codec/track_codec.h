// The track codec: raw track bit streams to text and back. No I/O, no OS
// header, no allocation; the bit cursor is process-wide state shared by
// both directions, so nothing here is reentrant.
#pragma once

#include <cstdint>

namespace tolvex::codec {

int decode_track(char* text, const uint8_t* raw, int width, int parity, int start_sentinel,
                 int end_sentinel);
int get_trackbyte(int width, int parity);
int encode_track(const char* text, uint8_t* raw, int width, int parity, int start_sentinel,
                 int end_sentinel);

// Internal steps of the encoder, visible for tests.
int put_trackbyte(uint8_t value, int width, int parity);
int hex_digit_value(char c);

} // namespace tolvex::codec
