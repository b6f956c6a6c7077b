// Polling for the device's answers to card reads, writes and erases. Each
// function returns the pending count while no reply byte waits, and
// otherwise consumes the reply as far as its grammar reads it: after a fault
// the rest stays in the channel until the next command's send drops it.
//
// Every poll that reads runs inside the channel's reply budget
// (link/channel.h): the grammars loop for as long as the device sends, and
// the budget is what ends a reply that never ends, or one that comes too
// slowly, with MSR_ERR_RECEIVE.
#include "base/trace.h"
#include "base/wipe.h"
#include "protocol/frame.h"
#include "protocol/protocol.h"

#include <cstring>

namespace tolvex::protocol {

namespace {

constexpr uint8_t status_ok = 0x30;   // "0"
constexpr uint8_t track_end = 0x3F;   // "?": ends a track, kept in its text
constexpr uint8_t track_empty = 0x2A; // "*": ends a track that has no data
constexpr uint8_t raw_header = 0x73;  // "s"
constexpr uint8_t raw_end = 0x3F;     // "?" between blocks: the end follows

// A track's text holds at most this many characters, the "?" included, so
// text and NUL fit the caller's 122 bytes.
constexpr int track_text_max = 121;

// Result of a step that found no fault and read on.
constexpr int go_on = 0;

// The reply budget of one poll, open while the poll reads.
struct ReplyBudget {
    explicit ReplyBudget(Channel& ch) : ch_(ch) { comm_reply_begin(ch_); }
    ~ReplyBudget() { comm_reply_end(ch_); }
    ReplyBudget(const ReplyBudget&) = delete;
    ReplyBudget& operator=(const ReplyBudget&) = delete;

  private:
    Channel& ch_;
};

bool receive_byte(Channel& ch, uint8_t& byte) {
    return comm_receive(ch, 1, &byte) != 0;
}

// Reads one track's characters into text: every byte up to and including
// the first "?" or "*", stored as it comes. "?" is kept and a NUL put behind
// it; "*" makes the track the empty text. On a fault the bytes stored so
// far stay, without a NUL.
int read_track(Channel& ch, char* text) {
    const trace::CardData card_data(*ch.tracer); // the track's characters
    int position = 0;
    for (;;) {
        uint8_t byte;
        if (!receive_byte(ch, byte))
            return MSR_ERR_RECEIVE;
        if (position >= track_text_max)
            return MSR_ERR_TRACK; // the byte just received is not stored
        text[position++] = static_cast<char>(byte);
        if (byte == track_end) {
            text[position] = '\0';
            return go_on;
        }
        if (byte == track_empty) {
            text[0] = '\0';
            return go_on;
        }
    }
}

// Reads one raw block after its ESC: track number, length, then the data in
// one receive. The data reach the caller's buffer only once all of them are
// in, so a block cut short leaves that buffer as it was.
int read_block(Channel& ch, uint8_t* const raws[3]) {
    // Number and length land in bytes 0 and 1, the data from byte 1 on, over
    // the length: 256 bytes hold the longest block.
    uint8_t block[256];
    const Wiped block_wiped(block); // the track's bits, on every way out
    if (!comm_receive(ch, 2, block))
        return MSR_ERR_RECEIVE;
    const uint8_t track = block[0];
    const uint8_t length = block[1];
    {
        const trace::CardData card_data(*ch.tracer); // the track's bits
        if (!comm_receive(ch, length, block + 1))
            return MSR_ERR_RECEIVE;
    }
    if (track >= 1 && track <= 3) {
        uint8_t* raw = raws[track - 1];
        raw[0] = length;
        std::memcpy(raw + 1, block + 1, length);
    }
    return go_on;
}

} // namespace

int get_write_erase_status(Channel& ch) {
    const int pending = comm_pending(ch);
    if (pending <= 0)
        return pending;
    const ReplyBudget budget(ch);
    uint8_t reply[2];
    if (!comm_receive(ch, 2, reply))
        return MSR_ERR_RECEIVE;
    if (reply[0] != esc)
        return MSR_ERR_NO_ESC;
    return reply[1] == status_ok ? MSR_OK : MSR_WRITE_FAILED;
}

int get_read_data(Channel& ch, char* track1, char* track2, char* track3) {
    if (track1 == nullptr || track2 == nullptr || track3 == nullptr)
        return MSR_ERR_ARGUMENT;
    const int pending = comm_pending(ch);
    if (pending <= 0)
        return pending;
    const ReplyBudget budget(ch);
    char* const texts[3] = {track1, track2, track3};
    for (char* text : texts)
        text[0] = '\0';

    uint8_t bytes[2];
    // Header: ESC and a byte that is not examined.
    if (!comm_receive(ch, 2, bytes))
        return MSR_ERR_RECEIVE;
    if (bytes[0] != esc)
        return MSR_ERR_NO_ESC;
    if (!receive_byte(ch, bytes[0]))
        return MSR_ERR_RECEIVE;
    if (bytes[0] != esc)
        return MSR_ERR_REPLY;

    // Track list: number, characters (only for tracks 1 to 3), then a follow
    // byte that is ESC while another track comes.
    for (;;) {
        uint8_t track;
        if (!receive_byte(ch, track))
            return MSR_ERR_RECEIVE;
        if (track >= 1 && track <= 3) {
            const int result = read_track(ch, texts[track - 1]);
            if (result != go_on)
                return result;
        }
        uint8_t follow;
        if (!receive_byte(ch, follow))
            return MSR_ERR_RECEIVE;
        if (follow != esc)
            break;
    }

    if (!comm_receive(ch, 2, bytes))
        return MSR_ERR_RECEIVE;
    if (bytes[0] != esc)
        return MSR_ERR_TRACK;
    return bytes[1] == status_ok ? MSR_OK : MSR_ERR_STATUS;
}

int get_raw_read_data(Channel& ch, uint8_t* raw1, uint8_t* raw2, uint8_t* raw3) {
    if (raw1 == nullptr || raw2 == nullptr || raw3 == nullptr)
        return MSR_ERR_ARGUMENT;
    const int pending = comm_pending(ch);
    if (pending <= 0)
        return pending;
    const ReplyBudget budget(ch);
    uint8_t* const raws[3] = {raw1, raw2, raw3};
    for (uint8_t* raw : raws)
        raw[0] = 0;

    uint8_t header[2];
    if (!comm_receive(ch, 2, header))
        return MSR_ERR_RECEIVE;
    if (header[0] != esc)
        return MSR_ERR_NO_ESC;
    if (header[1] != raw_header)
        return MSR_ERR_REPLY;

    // Between blocks: ESC opens a block, "?" leads to the end, anything else
    // is dropped. Inside a block these bytes are ordinary data.
    for (;;) {
        uint8_t gap;
        if (!receive_byte(ch, gap))
            return MSR_ERR_RECEIVE;
        if (gap == raw_end)
            break;
        if (gap == esc) {
            const int result = read_block(ch, raws);
            if (result != go_on)
                return result;
        }
    }

    // End: everything up to the first ESC is dropped, then the status.
    uint8_t byte;
    do {
        if (!receive_byte(ch, byte))
            return MSR_ERR_RECEIVE;
    } while (byte != esc);
    if (!receive_byte(ch, byte))
        return MSR_ERR_RECEIVE;
    return byte == status_ok ? MSR_OK : MSR_ERR_STATUS;
}

} // namespace tolvex::protocol
