// The track codec: raw track bit streams to text and back. No I/O, no OS
// header, no allocation. decode_track, encode_track and get_trackbyte
// share one process-wide bit cursor, so they are not reentrant; the _reentrant forms give the same
// results and bytes with a cursor of their own and keep no state.
//
// Small int arguments (width, parity, sentinels) count by their low 8 bits,
// as they do at the C interface.
#pragma once

#include <cstdint>

namespace tolvex::codec {

// Bytes of encoder output: byte 0 (the count) and 128 data bytes.
constexpr int encoded_track_size = 129;
// Data bytes the encoded bit stream may fill (1008 bits).
constexpr int encoded_stream_bytes = 126;
// Text bytes a decoded track of widths 4 to 7 may need: 255 characters and
// the NUL.
constexpr int decoded_text_size = 256;

// Raw buffer (byte 0 the count, data read most significant bit first) to
// text. Results: 0 "No data", 1 hexadecimal dump (width 8), the number of
// characters from start through end sentinel, -1 "Read error" (or, for a
// null pointer, nothing written).
int decode_track(char* text, const uint8_t* raw, int width, int parity, int start_sentinel,
                 int end_sentinel);

// decode_track and encode_track without the shared cursor: it is neither
// read nor moved.
int decode_track_reentrant(char* text, const uint8_t* raw, int width, int parity,
                           int start_sentinel, int end_sentinel);
int encode_track_reentrant(const char* text, uint8_t* raw, int width, int parity,
                           int start_sentinel, int end_sentinel);

// The next character at the cursor; 255 for end of data or a parity error.
int get_trackbyte(int width, int parity);

// Text to raw buffer (data written least significant bit first). Results:
// 0 for an empty text, the count (widths 4 to 7) or number of bytes parsed
// (width 8), -1 when refused (buffer left blank, count 0).
int encode_track(const char* text, uint8_t* raw, int width, int parity, int start_sentinel,
                 int end_sentinel);

} // namespace tolvex::codec
