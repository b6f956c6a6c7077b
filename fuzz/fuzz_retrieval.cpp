// Fuzzer for the protocol's reply parsing: the three retrieval functions
// (get_write_erase_status, get_read_data, get_raw_read_data) and the replies
// of the single-shot commands, built from the protocol's command and
// retrieval sources against a channel fed from the input (fuzz_channel.h).
//
// Build and run (clang with libFuzzer):
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
//         -DCMAKE_C_COMPILER=clang -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=OFF
//   cmake --build build/fuzz --target fuzz_retrieval
//   build/fuzz/fuzz/fuzz_retrieval -max_total_time=60
//
// Input: byte 0 chooses the function (low four bits), how the channel
// reports its pending count (bits 4-5: the bytes waiting, -1, or 1 whatever
// waits), a null output pointer (bit 6) and failing sends (bit 7). For a
// retrieval function the rest is what waits in the channel, and the function
// is polled again and again until a poll consumes nothing. For a command,
// bytes 1 to 3 are its parameters and the rest its reply.
//
// Every caller buffer (122 bytes per track text, 256 per raw track, 9 for
// the firmware version, 1 for a status byte) is a heap block followed by
// guard bytes, all filled with a pattern. A model of the reply grammars,
// written from the library's documented behaviour, predicts each call.
// Checked, aborting when one fails: the result code, the bytes consumed, the
// frame sent (none for a retrieval function) and every byte of every buffer,
// guards included, are the model's. The model keeps the reply budget of a
// poll: 1024 bytes at most (its time never runs out on input that is there
// at once).
#include "fuzz_channel.h"
#include "protocol/protocol.h"
#include "tests/support/scripted_channel.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace tolvex::protocol;

namespace {

constexpr uint8_t esc = 0x1B;
constexpr size_t guard = 16;

void check(bool ok) {
    if (!ok)
        std::abort();
}

// A caller buffer of `size` bytes with guard bytes behind it, and the model's
// copy of what it should hold.
struct Buffer {
    size_t size;
    std::unique_ptr<uint8_t[]> real;
    std::vector<uint8_t> model;

    explicit Buffer(size_t n) : size(n), real(new uint8_t[n + guard]), model(n + guard) {
        for (size_t i = 0; i < n + guard; ++i)
            model[i] = static_cast<uint8_t>(0x5A + 7 * i);
        std::memcpy(real.get(), model.data(), n + guard);
    }
    void check_same() const { check(std::memcmp(real.get(), model.data(), size + guard) == 0); }
};

// The model's view of the bytes waiting.
struct Reader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    // What the poll in progress may still take: a poll's reply budget
    // (link/channel.h) lets it take at most 1024 bytes; outside a poll there
    // is no such bound.
    size_t budget = SIZE_MAX;

    // Exactly n bytes, or false with everything left taken; false with
    // nothing taken when n bytes would overrun the budget.
    bool take(size_t n, uint8_t* out) {
        if (n > budget)
            return false;
        budget -= n;
        if (size - pos < n) {
            pos = size;
            return false;
        }
        std::memcpy(out, data + pos, n);
        pos += n;
        return true;
    }
    bool byte(uint8_t& b) { return take(1, &b); }
};

int model_status(Reader& r) {
    uint8_t b[2];
    if (!r.take(2, b))
        return MSR_ERR_RECEIVE;
    if (b[0] != esc)
        return MSR_ERR_NO_ESC;
    return b[1] == '0' ? MSR_OK : MSR_WRITE_FAILED;
}

int model_read(Reader& r, Buffer* texts[3]) {
    for (int t = 0; t < 3; ++t)
        texts[t]->model[0] = 0;
    uint8_t b[2];
    if (!r.take(2, b))
        return MSR_ERR_RECEIVE;
    if (b[0] != esc)
        return MSR_ERR_NO_ESC;
    if (!r.byte(b[0]))
        return MSR_ERR_RECEIVE;
    if (b[0] != esc)
        return MSR_ERR_REPLY;
    for (;;) {
        uint8_t track;
        if (!r.byte(track))
            return MSR_ERR_RECEIVE;
        if (track >= 1 && track <= 3) {
            std::vector<uint8_t>& text = texts[track - 1]->model;
            for (size_t n = 0;; ++n) {
                uint8_t c;
                if (!r.byte(c))
                    return MSR_ERR_RECEIVE;
                // 121 characters and the NUL fill the 122 bytes.
                if (n == 121)
                    return MSR_ERR_TRACK;
                text[n] = c;
                if (c == '?') {
                    text[n + 1] = 0;
                    break;
                }
                if (c == '*') {
                    text[0] = 0;
                    break;
                }
            }
        }
        uint8_t follow;
        if (!r.byte(follow))
            return MSR_ERR_RECEIVE;
        if (follow != esc)
            break;
    }
    if (!r.take(2, b))
        return MSR_ERR_RECEIVE;
    if (b[0] != esc)
        return MSR_ERR_TRACK;
    return b[1] == '0' ? MSR_OK : MSR_ERR_STATUS;
}

int model_raw_read(Reader& r, Buffer* raws[3]) {
    for (int t = 0; t < 3; ++t)
        raws[t]->model[0] = 0;
    uint8_t b[256];
    if (!r.take(2, b))
        return MSR_ERR_RECEIVE;
    if (b[0] != esc)
        return MSR_ERR_NO_ESC;
    if (b[1] != 's')
        return MSR_ERR_REPLY;
    for (;;) {
        uint8_t gap;
        if (!r.byte(gap))
            return MSR_ERR_RECEIVE;
        if (gap == '?')
            break;
        if (gap != esc)
            continue;
        uint8_t head[2];
        if (!r.take(2, head) || !r.take(head[1], b))
            return MSR_ERR_RECEIVE;
        if (head[0] >= 1 && head[0] <= 3) {
            std::vector<uint8_t>& raw = raws[head[0] - 1]->model;
            raw[0] = head[1];
            std::memcpy(&raw[1], b, head[1]);
        }
    }
    uint8_t c;
    do {
        if (!r.byte(c))
            return MSR_ERR_RECEIVE;
    } while (c != esc);
    if (!r.byte(c))
        return MSR_ERR_RECEIVE;
    return c == '0' ? MSR_OK : MSR_ERR_STATUS;
}

// Polls one retrieval function until a poll consumes nothing.
void fuzz_retrieval(int which, bool null_arg, const fuzz_channel::Script& script) {
    const bool text = which == 1;
    Buffer a(text ? 122 : 256), b(text ? 122 : 256), c(text ? 122 : 256);
    Buffer* buffers[3] = {&a, &b, &c};
    Reader reader{script.waiting, script.waiting_size};
    fuzz_channel::reset(script);
    for (;;) {
        const size_t before = reader.pos;
        const int pending =
            script.fixed_pending ? script.pending : static_cast<int>(reader.size - reader.pos);
        int want;
        if (which != 0 && null_arg)
            want = MSR_ERR_ARGUMENT;
        else if (pending <= 0)
            want = pending;
        else {
            reader.budget = 1024; // a poll that reads opens its budget
            want = which == 0 ? model_status(reader)
                   : text     ? model_read(reader, buffers)
                              : model_raw_read(reader, buffers);
        }

        int got;
        uint8_t* b2 = null_arg ? nullptr : b.real.get();
        if (which == 0)
            got = get_write_erase_status(tolvex::test::dc());
        else if (text)
            got = get_read_data(tolvex::test::dc(), reinterpret_cast<char*>(a.real.get()),
                                reinterpret_cast<char*>(b2), reinterpret_cast<char*>(c.real.get()));
        else
            got = get_raw_read_data(tolvex::test::dc(), a.real.get(), b2, c.real.get());

        check(got == want);
        check(fuzz_channel::taken() == reader.pos);
        check(fuzz_channel::sends() == 0);
        for (const Buffer* buffer : buffers)
            buffer->check_same();
        if (reader.pos == before)
            return;
    }
}

// The single-shot commands: frame bytes after ESC and the command, reply
// length, and the call.
struct Command {
    uint8_t command;
    int params;
    uint32_t reply;
};

const Command commands[] = {
    {cmd_comm_test, 0, 2},
    {cmd_ram_test, 0, 2},
    {cmd_set_leading_zero, 2, 2},
    {cmd_check_leading_zero, 0, 3},
    {cmd_select_bpi, 1, 2},
    {cmd_set_bpc, 3, 5},
    {cmd_set_hico, 0, 2},
    {cmd_set_loco, 0, 2},
    {cmd_get_co_status, 0, 2},
    {cmd_get_device_model, 0, 3},
    {cmd_get_firmware_version, 0, 9},
};

void fuzz_command(const Command& cmd, bool null_arg, const uint8_t param_bytes[3],
                  const fuzz_channel::Script& script) {
    // Parameters go out as their low eight bits whatever the higher ones.
    int params[3];
    for (int i = 0; i < 3; ++i)
        params[i] = param_bytes[i] + ((param_bytes[i] & 1) ? -0x1200 : 0x3400);
    Buffer out(cmd.command == cmd_get_firmware_version ? 9 : 1);
    int lz[2] = {-7, -7};
    const bool has_output =
        cmd.command == cmd_check_leading_zero || cmd.command == cmd_get_co_status ||
        cmd.command == cmd_get_device_model || cmd.command == cmd_get_firmware_version;
    const bool refused = has_output && null_arg;
    uint8_t* dest = null_arg ? nullptr : out.real.get();

    fuzz_channel::reset(script);
    int got = 0;
    switch (cmd.command) {
    case cmd_comm_test:
        got = comm_test(tolvex::test::dc());
        break;
    case cmd_ram_test:
        got = ram_test(tolvex::test::dc());
        break;
    case cmd_set_leading_zero:
        got = set_leading_zero(tolvex::test::dc(), params[0], params[1]);
        break;
    case cmd_check_leading_zero:
        got = check_leading_zero(tolvex::test::dc(), null_arg ? nullptr : &lz[0], &lz[1]);
        break;
    case cmd_select_bpi:
        got = select_bpi(tolvex::test::dc(), params[0]);
        break;
    case cmd_set_bpc:
        got = set_bpc(tolvex::test::dc(), params[0], params[1], params[2]);
        break;
    case cmd_set_hico:
        got = set_hico(tolvex::test::dc());
        break;
    case cmd_set_loco:
        got = set_loco(tolvex::test::dc());
        break;
    case cmd_get_co_status:
        got = get_co_status(tolvex::test::dc(), dest);
        break;
    case cmd_get_device_model:
        got = get_device_model(tolvex::test::dc(), dest);
        break;
    default:
        got = get_firmware_version(tolvex::test::dc(), dest);
        break;
    }

    int want = MSR_OK;
    Reader reader{script.answer, script.answer_size};
    uint8_t reply[9] = {};
    if (refused)
        want = MSR_ERR_ARGUMENT;
    else if (script.fail_sends)
        want = MSR_ERR_SEND;
    else if (!reader.take(cmd.reply, reply))
        want = MSR_ERR_RECEIVE;
    else if (reply[0] != esc)
        want = MSR_ERR_NO_ESC;
    else if (cmd.command == cmd_comm_test && reply[1] != 'y')
        want = MSR_ERR_REPLY;
    if (want == MSR_OK) {
        if (cmd.command == cmd_check_leading_zero)
            check(lz[0] == reply[1] && lz[1] == reply[2]);
        else if (cmd.command == cmd_get_firmware_version) {
            std::memcpy(out.model.data(), reply + 1, 8);
            out.model[8] = 0;
        } else if (has_output)
            out.model[0] = reply[1];
    } else {
        check(lz[0] == -7 && lz[1] == -7);
    }

    check(got == want);
    check(fuzz_channel::taken() == reader.pos);
    out.check_same();
    if (refused) {
        check(fuzz_channel::sends() == 0);
        return;
    }
    check(fuzz_channel::sends() == 1);
    const uint8_t* frame = fuzz_channel::frame();
    check(fuzz_channel::frame_length() == 2u + cmd.params);
    check(frame[0] == esc && frame[1] == cmd.command);
    for (int i = 0; i < cmd.params; ++i)
        check(frame[2 + i] == param_bytes[i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    const int which = control & 0x0F;
    const bool null_arg = (control & 0x40) != 0;
    fuzz_channel::Script script;
    script.fail_sends = (control & 0x80) != 0;
    switch (control >> 4 & 3) {
    case 2:
        script.fixed_pending = true;
        script.pending = -1;
        break;
    case 3:
        script.fixed_pending = true;
        script.pending = 1;
        break;
    default:
        break;
    }
    if (which < 3) {
        script.waiting = data + 1;
        script.waiting_size = size - 1;
        fuzz_retrieval(which, null_arg, script);
        return 0;
    }
    uint8_t params[3] = {};
    size_t i = 1;
    for (int p = 0; p < 3 && i < size; ++p)
        params[p] = data[i++];
    script.answer = data + i;
    script.answer_size = size - i;
    const size_t n = sizeof commands / sizeof commands[0];
    fuzz_command(commands[(which - 3) % n], null_arg, params, script);
    return 0;
}
