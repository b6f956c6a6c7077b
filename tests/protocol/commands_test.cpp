// Single-shot commands: frames, result codes, outputs.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "protocol/protocol.h"
#include "tests/support/scripted_channel.h"
#include "tolvex.h"

namespace p = tolvex::protocol;
namespace channel = tolvex::test::scripted_channel;
using namespace tolvex::test;

namespace {

class SingleShot : public ::testing::Test {
  protected:
    void SetUp() override { channel::reset(); }
};

int out_int[2];
uint8_t out_bytes[16];

struct Command {
    const char* name;
    std::function<int()> call;
    Bytes frame;
    uint32_t reply_length; // 0: send-only
};

const std::vector<Command>& all_commands() {
    static const std::vector<Command> commands = {
        {"Reset", [] { return p::send_only(dc(), p::cmd_reset); }, B({0x1B, 0x61}), 0},
        {"Read", [] { return p::send_only(dc(), p::cmd_read); }, B({0x1B, 0x72}), 0},
        {"Raw_Read", [] { return p::send_only(dc(), p::cmd_raw_read); }, B({0x1B, 0x6D}), 0},
        {"Erase", [] { return p::send_only(dc(), p::cmd_erase, 5); }, B({0x1B, 0x63, 0x05}), 0},
        {"All_LED_Off", [] { return p::send_only(dc(), p::cmd_all_led_off); }, B({0x1B, 0x81}), 0},
        {"All_LED_On", [] { return p::send_only(dc(), p::cmd_all_led_on); }, B({0x1B, 0x82}), 0},
        {"Green_LED_On", [] { return p::send_only(dc(), p::cmd_green_led_on); }, B({0x1B, 0x83}),
         0},
        {"Yellow_LED_On", [] { return p::send_only(dc(), p::cmd_yellow_led_on); }, B({0x1B, 0x84}),
         0},
        {"Red_LED_On", [] { return p::send_only(dc(), p::cmd_red_led_on); }, B({0x1B, 0x85}), 0},
        {"Sensor_Test", [] { return p::send_only(dc(), p::cmd_sensor_test); }, B({0x1B, 0x86}), 0},
        {"CommTest", [] { return p::comm_test(dc()); }, B({0x1B, 0x65}), 2},
        {"Ram_Test", [] { return p::ram_test(dc()); }, B({0x1B, 0x87}), 2},
        {"Set_Leading_Zero", [] { return p::set_leading_zero(dc(), 61, 22); },
         B({0x1B, 0x7A, 61, 22}), 2},
        {"Check_Leading_Zero", [] { return p::check_leading_zero(dc(), &out_int[0], &out_int[1]); },
         B({0x1B, 0x6C}), 3},
        {"Select_BPI", [] { return p::select_bpi(dc(), 0xD2); }, B({0x1B, 0x62, 0xD2}), 2},
        {"Set_BPC", [] { return p::set_bpc(dc(), 7, 5, 5); }, B({0x1B, 0x6F, 7, 5, 5}), 5},
        {"Set_HiCo", [] { return p::set_hico(dc()); }, B({0x1B, 0x78}), 2},
        {"Set_LoCo", [] { return p::set_loco(dc()); }, B({0x1B, 0x79}), 2},
        {"Get_CoStatus", [] { return p::get_co_status(dc(), out_bytes); }, B({0x1B, 0x64}), 2},
        {"Get_Device_Model", [] { return p::get_device_model(dc(), out_bytes); }, B({0x1B, 0x74}),
         3},
        {"Get_Firmware_Version", [] { return p::get_firmware_version(dc(), out_bytes); },
         B({0x1B, 0x76}), 9},
    };
    return commands;
}

// A reply of the command's length that every command accepts: ESC, "y" for
// the communication test, and bytes that are not examined.
Bytes good_reply(const Command& c) {
    Bytes reply = B({0x1B});
    for (uint32_t i = 1; i < c.reply_length; ++i)
        reply.push_back(i == 1 ? 'y' : 0xA5);
    return reply;
}

TEST_F(SingleShot, EachCommandSendsItsFrameAndTakesExactlyItsReply) {
    for (const Command& c : all_commands()) {
        SCOPED_TRACE(c.name);
        channel::reset();
        channel::arrive(B({0x1B, 0x30}));    // stale, dropped by the send
        const Bytes extra = B({0x55, 0x66}); // the device's next bytes
        channel::answer(good_reply(c) + extra);
        EXPECT_EQ(c.call(), 48);
        ASSERT_EQ(channel::sent().size(), 1u);
        EXPECT_EQ(channel::sent()[0], c.frame);
        if (c.reply_length == 0) {
            EXPECT_TRUE(channel::receives().empty()) << "a send-only command read a reply";
            EXPECT_EQ(channel::left(), good_reply(c) + extra);
        } else {
            EXPECT_EQ(channel::receives(), std::vector<uint32_t>{c.reply_length});
            EXPECT_EQ(channel::left(), extra);
        }
    }
}

TEST_F(SingleShot, IntParametersGoOutAsTheirLowByte) {
    struct Case {
        const char* name;
        std::function<int()> call;
        Bytes frame;
    } cases[] = {
        {"Erase 0x1FF", [] { return p::send_only(dc(), p::cmd_erase, 0x1FF); },
         B({0x1B, 0x63, 0xFF})},
        {"Erase 256", [] { return p::send_only(dc(), p::cmd_erase, 256); }, B({0x1B, 0x63, 0x00})},
        {"Erase -1", [] { return p::send_only(dc(), p::cmd_erase, -1); }, B({0x1B, 0x63, 0xFF})},
        {"Set_BPC 256 -1 7", [] { return p::set_bpc(dc(), 256, -1, 7); },
         B({0x1B, 0x6F, 0x00, 0xFF, 0x07})},
        {"Set_Leading_Zero 0x1FF -256", [] { return p::set_leading_zero(dc(), 0x1FF, -256); },
         B({0x1B, 0x7A, 0xFF, 0x00})},
        {"Select_BPI INT_MIN", [] { return p::select_bpi(dc(), INT_MIN); }, B({0x1B, 0x62, 0x00})},
        {"Select_BPI INT_MAX", [] { return p::select_bpi(dc(), INT_MAX); }, B({0x1B, 0x62, 0xFF})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channel::reset();
        channel::answer(B({0x1B, 0x30, 0x30, 0x30, 0x30}));
        EXPECT_EQ(c.call(), 48);
        ASSERT_EQ(channel::sent().size(), 1u);
        EXPECT_EQ(channel::sent()[0], c.frame);
    }
}

TEST_F(SingleShot, FailuresGiveTheirCodes) {
    for (const Command& c : all_commands()) {
        SCOPED_TRACE(c.name);

        channel::reset();
        channel::fail_sends(true);
        channel::answer(good_reply(c));
        EXPECT_EQ(c.call(), -1) << "send failed";
        EXPECT_TRUE(channel::receives().empty()) << "received after a failed send";

        if (c.reply_length == 0)
            continue;

        const Bytes good = good_reply(c);
        const Bytes after_esc(good.begin() + 1, good.end());
        const int filler_result = c.frame[1] == p::cmd_comm_test ? 2 : 48;
        struct Reply {
            const char* what;
            Bytes bytes;
            int result;
        } replies[] = {
            {"silent", {}, -2},
            {"only ESC", B({0x1B}), -2},
            {"one byte short", Bytes(good.begin(), good.end() - 1), -2},
            {"first byte 00", B({0x00}) + after_esc, 1},
            {"first byte 1C", B({0x1C}) + after_esc, 1},
            {"bytes after ESC all 00", B({0x1B}) + Bytes(c.reply_length - 1, 0x00), filler_result},
            {"bytes after ESC all FF", B({0x1B}) + Bytes(c.reply_length - 1, 0xFF), filler_result},
        };
        for (const Reply& r : replies) {
            SCOPED_TRACE(r.what);
            channel::reset();
            channel::answer(r.bytes);
            EXPECT_EQ(c.call(), r.result);
        }
    }
}

TEST_F(SingleShot, CommTestWantsEscY) {
    struct Case {
        Bytes reply;
        int result;
    } cases[] = {
        {B({0x1B, 'y'}), 48}, {B({0x1B, 'x'}), 2}, {B({0x1B, 'Y'}), 2}, {B({0x1B, 0x1B}), 2},
        {B({0x00, 'y'}), 1},  {B({'y', 'y'}), 1},  {B({0x1B}), -2},     {B({0x1C, 0x00}), 1},
    };
    for (const Case& c : cases) {
        channel::reset();
        channel::answer(c.reply);
        EXPECT_EQ(p::comm_test(dc()), c.result) << ::testing::PrintToString(c.reply);
    }
}

constexpr uint8_t guard = 0xEE;

TEST_F(SingleShot, OutputsGetExactlyTheirReplyBytes) {
    struct Case {
        const char* name;
        std::function<int(tolvex::Channel&, uint8_t*)> call;
        Bytes reply;
        Bytes written; // from byte 0; the rest keeps the guard
    } cases[] = {
        {"CoStatus", p::get_co_status, B({0x1B, 0x48}), B({0x48})},
        {"CoStatus 00", p::get_co_status, B({0x1B, 0x00}), B({0x00})},
        {"Device_Model", p::get_device_model, B({0x1B, 0x33, 0x53}), B({0x33})},
        {"Firmware_Version", p::get_firmware_version, B({0x1B}) + S("REV1.02X"), Z("REV1.02X")},
        {"Firmware_Version with NULs and ESC", p::get_firmware_version,
         B({0x1B, 0x00, 'V', 0x1B, 0x00, 0xFF, 0x3F, 0x00, 0x00}),
         B({0x00, 'V', 0x1B, 0x00, 0xFF, 0x3F, 0x00, 0x00, 0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channel::reset();
        channel::answer(c.reply);
        uint8_t out[16];
        std::memset(out, guard, sizeof out);
        EXPECT_EQ(c.call(dc(), out), 48);
        const Bytes expected = c.written + Bytes(sizeof out - c.written.size(), guard);
        EXPECT_EQ(Bytes(out, out + sizeof out), expected);
    }
}

TEST_F(SingleShot, LeadingZeroSettingsAreUnsignedBytes) {
    struct Case {
        Bytes reply;
        int first, second;
    } cases[] = {
        {B({0x1B, 0xFF, 0x00}), 255, 0},
        {B({0x1B, 0x00, 0x80}), 0, 128},
        {B({0x1B, 0x3D, 0x16}), 61, 22},
    };
    for (const Case& c : cases) {
        channel::reset();
        channel::answer(c.reply);
        int first = -7, second = -7;
        EXPECT_EQ(p::check_leading_zero(dc(), &first, &second), 48);
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(second, c.second);
    }
}

// After any result but 48 the caller's outputs are as they were, even when
// part of the reply did arrive.
TEST_F(SingleShot, OutputsUntouchedAfterAFailure) {
    struct Output {
        std::function<int(tolvex::Channel&, uint8_t*)> call;
        uint32_t reply_length;
    } outputs[] = {{p::get_co_status, 2}, {p::get_device_model, 3}, {p::get_firmware_version, 9}};
    const Bytes full = B({0x1B, 1, 2, 3, 4, 5, 6, 7, 8});
    struct Fault {
        const char* what;
        bool fail_send;
        std::function<Bytes(uint32_t reply_length)> reply;
        int result;
    } faults[] = {
        {"send failed", true, [&](uint32_t) { return full; }, -1},
        {"silent", false, [](uint32_t) { return Bytes(); }, -2},
        {"reply one byte short", false,
         [&](uint32_t n) { return Bytes(full.begin(), full.begin() + n - 1); }, -2},
        {"no ESC", false, [&](uint32_t) { return B({0x00}) + Bytes(full.begin() + 1, full.end()); },
         1},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        for (const Output& o : outputs) {
            channel::reset();
            channel::fail_sends(f.fail_send);
            channel::answer(f.reply(o.reply_length));
            uint8_t out[16];
            std::memset(out, guard, sizeof out);
            EXPECT_EQ(o.call(dc(), out), f.result);
            EXPECT_EQ(Bytes(out, out + sizeof out), Bytes(sizeof out, guard));
        }
        channel::reset();
        channel::fail_sends(f.fail_send);
        channel::answer(f.reply(3));
        int first = -7, second = -7;
        EXPECT_EQ(p::check_leading_zero(dc(), &first, &second), f.result);
        EXPECT_EQ(first, -7);
        EXPECT_EQ(second, -7);
    }
}

TEST_F(SingleShot, NullOutputsAreRefusedBeforeSending) {
    const std::function<int()> calls[] = {
        [] { return p::check_leading_zero(dc(), nullptr, &out_int[1]); },
        [] { return p::check_leading_zero(dc(), &out_int[0], nullptr); },
        [] { return p::get_co_status(dc(), nullptr); },
        [] { return p::get_device_model(dc(), nullptr); },
        [] { return p::get_firmware_version(dc(), nullptr); },
    };
    for (const auto& call : calls) {
        channel::reset();
        channel::arrive(B({0x1B, 0x30}));
        out_int[0] = out_int[1] = -7;
        EXPECT_EQ(call(), -3);
        EXPECT_TRUE(channel::sent().empty());
        EXPECT_EQ(channel::left(), B({0x1B, 0x30})) << "consumed or dropped bytes";
        EXPECT_EQ(out_int[0], -7);
        EXPECT_EQ(out_int[1], -7);
    }
}

} // namespace
