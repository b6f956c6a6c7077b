// The card-writing commands: three tracks in one frame, sent and left to
// the device; its status reply is polled for separately.
#include "base/trace.h"
#include "base/wipe.h"
#include "protocol/frame.h"
#include "protocol/protocol.h"

namespace tolvex::protocol {

namespace {

constexpr uint8_t end_of_tracks = 0x3F; // "?"
constexpr uint8_t end_of_frame = 0x1C;  // FS

// Length of a text, counting no further than limit: a text that is not
// terminated within the room left is never read past that room (plus one
// byte, to know it is too long).
uint32_t bounded_length(const char* text, uint32_t limit) {
    uint32_t length = 0;
    while (length < limit && text[length] != '\0')
        ++length;
    return length;
}

// Lowers a raw buffer's count past trailing zero data bytes, keeping at
// least one data byte, and stores the new count in the buffer.
uint32_t trim(uint8_t* raw) {
    uint32_t count = raw[0];
    while (count > 1 && raw[count] == 0)
        --count;
    raw[0] = static_cast<uint8_t>(count);
    return count;
}

void put_opening(Frame& frame, uint8_t command) {
    frame.put(esc);
    frame.put(command);
    frame.put(esc);
    frame.put('s');
}

void put_closing(Frame& frame) {
    frame.put(end_of_tracks);
    frame.put(end_of_frame);
}

} // namespace

int write_tracks(Channel& ch, const char* track1, const char* track2, const char* track3) {
    if (track1 == nullptr || track2 == nullptr || track3 == nullptr)
        return MSR_ERR_ARGUMENT;
    const char* const texts[3] = {track1, track2, track3};
    uint32_t lengths[3];
    uint32_t total = 0;
    for (int i = 0; i < 3; ++i) {
        lengths[i] = bounded_length(texts[i], MSR_WRITE_TEXT_MAX + 1 - total);
        total += lengths[i];
        if (total > MSR_WRITE_TEXT_MAX)
            return MSR_ERR_ARGUMENT;
    }

    Frame frame;
    const Wiped frame_wiped(frame.bytes, sizeof frame.bytes); // the tracks, once sent
    put_opening(frame, cmd_write);
    for (int i = 0; i < 3; ++i) {
        frame.put(esc);
        frame.put(static_cast<uint8_t>(i + 1));
        // The text's bytes go out unchanged, ESC and "?" included.
        frame.put_block(reinterpret_cast<const uint8_t*>(texts[i]), lengths[i]);
    }
    put_closing(frame);
    const trace::CardData card_data(*ch.tracer); // the tracks being written
    return frame.send(ch);
}

int raw_write_tracks(Channel& ch, uint8_t* raw1, uint8_t* raw2, uint8_t* raw3) {
    if (raw1 == nullptr || raw2 == nullptr || raw3 == nullptr)
        return MSR_ERR_ARGUMENT;
    uint8_t* const raws[3] = {raw1, raw2, raw3};
    // All three are trimmed, and their counts rewritten, before anything
    // else: the caller sees the counts that were (or would have been) sent.
    uint32_t counts[3];
    uint32_t total = 0;
    for (int i = 0; i < 3; ++i) {
        counts[i] = trim(raws[i]);
        total += counts[i];
    }
    if (total > MSR_RAW_WRITE_MAX)
        return MSR_ERR_ARGUMENT;

    Frame frame;
    const Wiped frame_wiped(frame.bytes, sizeof frame.bytes); // the tracks, once sent
    put_opening(frame, cmd_raw_write);
    for (int i = 0; i < 3; ++i) {
        frame.put(esc);
        frame.put(static_cast<uint8_t>(i + 1));
        frame.put(static_cast<uint8_t>(counts[i]));
        frame.put_block(raws[i] + 1, counts[i]);
    }
    put_closing(frame);
    const trace::CardData card_data(*ch.tracer); // the tracks being written
    return frame.send(ch);
}

} // namespace tolvex::protocol
