// The three buffers a host hands to MSR_Get_Read_Data and
// MSR_Get_RawRead_Data, each filled with a guard value first, so that a
// test sees what a call wrote and what it left alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "card/card_image.h"
#include "tolvex.h"

namespace tolvex::test {

// The ISO format of track i + 1 (the card library's table), for
// MSR_DecodeTrack and MSR_EncodeTrack.
inline image::Format iso_format_of(int i) {
    return image::iso_format(i + 1);
}

struct Texts {
    char t[3][MSR_TRACK_TEXT_SIZE];
    explicit Texts(unsigned char fill = 0x5A) { std::memset(t, fill, sizeof t); }
    int get() { return MSR_Get_Read_Data(t[0], t[1], t[2]); }
};

struct Raws {
    unsigned char r[3][MSR_RAW_TRACK_SIZE];
    explicit Raws(unsigned char fill = 0xA5) { std::memset(r, fill, sizeof r); }
    int get() { return MSR_Get_RawRead_Data(r[0], r[1], r[2]); }
    // Track i's data bytes (after its count byte).
    std::vector<uint8_t> track(int i) const {
        return std::vector<uint8_t>(r[i] + 1, r[i] + 1 + r[i][0]);
    }
    // Track i decoded in its ISO format, "(n)" for a result n <= 0.
    std::string decode(int i) const {
        char text[MSR_DECODED_TEXT_SIZE];
        const image::Format f = iso_format_of(i);
        const int n =
            MSR_DecodeTrack(text, r[i], f.width, f.parity, f.start_sentinel, f.end_sentinel);
        return n > 0 ? std::string(text) : "(" + std::to_string(n) + ")";
    }
};

} // namespace tolvex::test
