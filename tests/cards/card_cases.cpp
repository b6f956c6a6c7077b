// Card reads, writes and erases through the library's exports, as a host
// calls them, against the emulated reader: the same table of cases over
// every transport (see card_cases.h). Each case starts from a powered-on
// reader holding the sample card and a freshly opened link.
#include "tests/cards/card_cases.h"
#include "tests/cards/card_table.h"
#include "tests/support/poll_reply.h"
#include "tests/support/read_buffers.h"
#include "tolvex.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::test {
namespace {

using tolvex::test::poll_reply;

std::string card_image() {
    std::string json = "card {\"format\":1,\"tracks\":[";
    for (int t = 0; t < 3; ++t)
        json += std::string(t ? "," : "") + "{\"text\":\"" + kCardText[t] + "\"}";
    return json + "]}";
}

// Starts the case's operation; its result code.
int start(const CardCase& c) {
    switch (c.op) {
    case Op::read:
        return MSR_Read();
    case Op::raw_read:
        return MSR_Raw_Read();
    case Op::write:
        return MSR_Write(c.data[0], c.data[1], c.data[2]);
    case Op::raw_write: {
        unsigned char enc[3][MSR_ENCODED_TRACK_SIZE];
        for (int t = 0; t < 3; ++t) {
            const image::Format f = iso_format_of(t);
            if (MSR_EncodeTrack(c.data[t], enc[t], f.width, f.parity, f.start_sentinel,
                                f.end_sentinel) <= 0)
                return -100 - t;
        }
        return MSR_Raw_Write(enc[0], enc[1], enc[2]);
    }
    case Op::erase:
        return MSR_Erase(c.erase_mask);
    }
    return -100;
}

// Polls the operation's result until it comes.
int finish(const CardCase& c, Texts& texts, Raws& raws) {
    switch (c.op) {
    case Op::read:
        return poll_reply([&] { return texts.get(); });
    case Op::raw_read:
        return poll_reply([&] { return raws.get(); });
    default:
        return poll_reply(MSR_Get_Write_Erase_Status);
    }
}

class Cards : public ::testing::TestWithParam<CardCase> {
  protected:
    void SetUp() override {
        control("power-on");
        control(card_image());
        ASSERT_EQ(MSR_InitComm(card_reader().port, card_reader().baud_rate), 1)
            << card_reader().port;
    }
    void TearDown() override { MSR_ExitComm(); }
};

TEST_P(Cards, TheCardReadsBackAsWritten) {
    const CardCase& c = GetParam();
    if (!c.wait_for_swipe)
        control("card-present on");
    ASSERT_EQ(start(c), MSR_OK);
    Texts texts;
    Raws raws;
    if (c.wait_for_swipe) {
        const Clock::time_point begun = Clock::now();
        while (ms_since(begun) < 150) {
            ASSERT_EQ(c.op == Op::read ? texts.get() : MSR_Get_Write_Erase_Status(),
                      MSR_NO_REPLY_YET);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(static_cast<unsigned char>(texts.t[0][0]), 0x5A) << "written while waiting";
        control("swipe");
    }
    ASSERT_EQ(finish(c, texts, raws), MSR_OK);

    // Read the card back both ways: as text, and raw decoded by the codec.
    control("card-present on");
    if (c.op != Op::read) {
        ASSERT_EQ(MSR_Read(), MSR_OK);
        ASSERT_EQ(poll_reply([&] { return texts.get(); }), MSR_OK);
    }
    if (c.op != Op::raw_read) {
        ASSERT_EQ(MSR_Raw_Read(), MSR_OK);
        ASSERT_EQ(poll_reply([&] { return raws.get(); }), MSR_OK);
    }
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE("track " + std::to_string(t + 1));
        const std::string want = expected_text(c, t);
        EXPECT_EQ(std::string(texts.t[t]), want);
        if (want.empty())
            EXPECT_EQ(raws.r[t][0], 0) << "an erased track has no raw bytes";
        else
            EXPECT_EQ(raws.decode(t), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Cards, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CardCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

} // namespace

void control(const std::string& line) {
    std::string answer;
    ASSERT_TRUE(card_reader().control(line, &answer)) << line << " -> " << answer;
}
} // namespace tolvex::test
