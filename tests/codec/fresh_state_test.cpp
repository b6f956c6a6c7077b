// The codec's state as the library is loaded: no decode or encode has run
// in this process yet, so this program holds nothing else.
#include "codec/track_codec.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tolvex::codec;

TEST(FreshCursor, ReadsAndWritesNothingBeforeItIsSet) {
    EXPECT_EQ(get_trackbyte(5, 1), 255);
    EXPECT_EQ(get_trackbyte(8, 0), 255);
    EXPECT_EQ(put_trackbyte(0x1F, 5, 1), -1);
    // An encode moves the cursor but no decode has given it a size: there
    // is nothing for get_trackbyte to read.
    std::vector<uint8_t> raw(129);
    ASSERT_EQ(encode_track("12345", raw.data(), 5, 1, 11, 15), 7);
    EXPECT_EQ(get_trackbyte(8, 0), 255);
    // The encoder's own step does append to the buffer it set up.
    EXPECT_EQ(put_trackbyte(0x01, 5, 1), 7);
    EXPECT_EQ(raw[6], 0x01);
}
