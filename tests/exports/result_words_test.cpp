// tolvex_result_name and tolvex_result_text: every result code of the
// header by its constant's name, and any other code with the stated words,
// never NULL.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "tolvex.h"

namespace {

#define CODE(c)                                                                                    \
    { c, #c }

TEST(ResultWords, EveryResultCodeByItsConstantsName) {
    const struct {
        int code;
        const char* name;
    } codes[] = {
        CODE(MSR_OK),           CODE(MSR_ERR_SEND),   CODE(MSR_ERR_RECEIVE),
        CODE(MSR_ERR_ARGUMENT), CODE(MSR_ERR_NO_ESC), CODE(MSR_ERR_REPLY),
        CODE(MSR_ERR_TRACK),    CODE(MSR_ERR_STATUS), CODE(MSR_WRITE_FAILED),
    };
    for (const auto& c : codes) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(tolvex_result_name(c.code), nullptr);
        EXPECT_STREQ(tolvex_result_name(c.code), c.name);
        const char* text = tolvex_result_text(c.code);
        ASSERT_NE(text, nullptr);
        EXPECT_GT(std::strlen(text), 3u);
        EXPECT_STRNE(text, "not a result code of this library");
    }
    EXPECT_STREQ(tolvex_result_text(MSR_ERR_RECEIVE), "the device did not answer in time");
}

TEST(ResultWords, AnyOtherCodeGetsTheStatedWords) {
    for (int code : {0, 5, 47, 50, -4, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(tolvex_result_name(code), "unknown result");
        EXPECT_STREQ(tolvex_result_text(code), "not a result code of this library");
    }
}

} // namespace
