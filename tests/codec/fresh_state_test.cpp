// The codec's state as the library is loaded: no decode or encode has run
// in this process yet, so this program holds nothing else.
#include "codec/track_codec.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tolvex::codec;

TEST(FreshCursor, ReadsNothingBeforeItIsSet) {
    EXPECT_EQ(get_trackbyte(5, 1), 255);
    EXPECT_EQ(get_trackbyte(8, 0), 255);
    // An encode moves the cursor but no decode has given it a size: there
    // is nothing for get_trackbyte to read.
    std::vector<uint8_t> raw(129);
    ASSERT_EQ(encode_track("12345", raw.data(), 5, 1, 11, 15), 7);
    EXPECT_EQ(get_trackbyte(8, 0), 255);
}
