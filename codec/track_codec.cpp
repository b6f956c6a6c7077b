#include "codec/track_codec.h"
// placeholder until the codec lands
namespace tolvex::codec {
int decode_track(char*, const uint8_t*, int, int, int, int) { return -1; }
int get_trackbyte(int, int) { return 255; }
int encode_track(const char*, uint8_t*, int, int, int, int) { return -1; }
int put_trackbyte(uint8_t, int, int) { return -1; }
int hex_digit_value(char) { return 0; }
} // namespace tolvex::codec
