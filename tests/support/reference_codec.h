// The track codec written the plain way, one bit per step: the model that
// the library's word-at-a-time codec is checked against, by the
// equivalence test, the differential fuzzer and the codec benchmark. It is
// not part of the library. It has the same interface and results as
// codec/track_codec.h, and a bit cursor of its own, so that both can run
// side by side on the same inputs.
#pragma once

#include <cstdint>

namespace tolvex::test::reference {

int decode_track(char* text, const uint8_t* raw, int width, int parity, int start_sentinel,
                 int end_sentinel);
int get_trackbyte(int width, int parity);
int encode_track(const char* text, uint8_t* raw, int width, int parity, int start_sentinel,
                 int end_sentinel);
int put_trackbyte(uint8_t value, int width, int parity);
int hex_digit_value(char c);

} // namespace tolvex::test::reference
