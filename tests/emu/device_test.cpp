// The device model on its own: replies byte for byte, the card it keeps,
// the faults it injects, its card images and control requests.
#include "codec/track_codec.h"
#include "emu/card_file.h"
#include "emu/control.h"
#include "emu/device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace tolvex::emu;
using Bytes = std::vector<uint8_t>;

const uint8_t ESC = 0x1B, FS = 0x1C;

Bytes B(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}
Bytes S(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// All replies waiting, concatenated.
Bytes drain(Device& d) {
    Bytes out;
    Reply r;
    while (d.take_reply(r))
        out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    return out;
}

Bytes send(Device& d, const Bytes& frame) {
    d.receive(frame.data(), frame.size());
    return drain(d);
}

// Frames as the library builds them.
Bytes write_frame(const std::string& t1, const std::string& t2, const std::string& t3) {
    return cat({B({ESC, 'w', ESC, 's', ESC, 1}), S(t1), B({ESC, 2}), S(t2), B({ESC, 3}), S(t3),
                B({'?', FS})});
}
Bytes raw_write_frame(const Bytes& r1, const Bytes& r2, const Bytes& r3) {
    Bytes f = B({ESC, 'n', ESC, 's'});
    const Bytes* r[3] = {&r1, &r2, &r3};
    for (int t = 0; t < 3; ++t) {
        f.insert(f.end(), {ESC, static_cast<uint8_t>(t + 1), static_cast<uint8_t>(r[t]->size())});
        f.insert(f.end(), r[t]->begin(), r[t]->end());
    }
    f.insert(f.end(), {'?', FS});
    return f;
}
Bytes read_reply(const std::string& t1, const std::string& t2, const std::string& t3,
                 uint8_t status = '0') {
    return cat({B({ESC, 's', ESC, 1}), S(t1), B({ESC, 2}), S(t2), B({ESC, 3}), S(t3),
                B({FS, ESC, status})});
}

Bytes without_last(Bytes b) {
    b.pop_back();
    return b;
}

Card sample_card() {
    Card c;
    EXPECT_TRUE(track_from_text(1, "%B1234^TEST/CARD^2512?", c.tracks[0]));
    EXPECT_TRUE(track_from_text(2, ";1234=2512?", c.tracks[1]));
    EXPECT_TRUE(track_from_text(3, ";0123456789?", c.tracks[2]));
    return c;
}

// ---------------------------------------------------------------------------
// The track formats agree with the library's codec.

TEST(TrackFormat, KnownStreamsInReadOrder) {
    struct Case {
        int track;
        const char* text;
        Bytes raw;
    } cases[] = {
        {2, "12345", B({0xD4, 0x11, 0x92, 0x57, 0xF5, 0x00, 0x00})},
        {3, ";12345?", B({0xD4, 0x11, 0x92, 0x57, 0xF5, 0x00, 0x00})},
        {1, "AB", B({0xA3, 0x0D, 0x1F, 0xC9, 0x80, 0x00})},
    };
    for (const Case& c : cases) {
        Track t;
        ASSERT_TRUE(track_from_text(c.track, c.text, t)) << c.text;
        EXPECT_EQ(t.raw, c.raw) << c.text;
        EXPECT_EQ(decode_stream(c.track, t.raw), t.text) << c.text;
    }
}

TEST(TrackFormat, MatchesCodecBothWays) {
    const struct {
        int track;
        std::string data;
    } cases[] = {
        {1, "B1234^TEST/CARD^2512"},
        {1, "^_ !\"#$&'()*+,-./0123456789:;<=>@Z[\\]"},
        {2, "1234=2512"},
        {2, "0"},
        {3, "0123456789=:<>"},
        {1, std::string(119, 'W')}, // 121 characters with sentinels
    };
    for (const auto& c : cases) {
        const TrackFormat& f = track_format(c.track);
        Track t;
        ASSERT_TRUE(track_from_text(c.track, c.data, t)) << c.data;
        uint8_t enc[tolvex::codec::encoded_track_size] = {};
        const int count = tolvex::codec::encode_track(c.data.c_str(), enc, f.width, f.parity,
                                                      f.start_sentinel, f.end_sentinel);
        if (!c.data.empty()) {
            ASSERT_GT(count, 0) << c.data;
            EXPECT_EQ(t.raw, reverse_bits(enc + 1, static_cast<size_t>(enc[0]))) << c.data;
        }
        Bytes buf(256, 0);
        buf[0] = static_cast<uint8_t>(t.raw.size());
        std::copy(t.raw.begin(), t.raw.end(), buf.begin() + 1);
        char text[256];
        const int n = tolvex::codec::decode_track(text, buf.data(), f.width, f.parity,
                                                  f.start_sentinel, f.end_sentinel);
        EXPECT_EQ(n, static_cast<int>(t.text.size())) << c.data;
        EXPECT_EQ(std::string(text), t.text) << c.data;
    }
}

TEST(TrackFormat, TextsATrackCannotHold) {
    const struct {
        int track;
        std::string text;
    } cases[] = {
        {2, "12A4"},                  // letters on a numeric track
        {1, "ab"},                    // lower case is outside the 6-bit set
        {1, "B12%34"},                // start sentinel inside the data
        {2, "12?34"},                 // end sentinel inside the data
        {1, std::string(120, 'W')},   // 122 characters with sentinels
        {3, std::string("1\x01", 2)}, // control byte
    };
    for (const auto& c : cases) {
        Track t;
        t.text = "kept";
        EXPECT_FALSE(track_from_text(c.track, c.text, t)) << c.text;
        EXPECT_EQ(t.text, "kept");
    }
}

TEST(TrackFormat, SentinelsAddedWhenMissing) {
    const struct {
        int track;
        const char *in, *out;
    } cases[] = {
        {1, "B12", "%B12?"}, {1, "%B12?", "%B12?"}, {1, "%B12", "%B12?"},
        {2, "12?", ";12?"},  {3, ";", ";?"},        {2, "", ""},
    };
    for (const auto& c : cases) {
        Track t;
        ASSERT_TRUE(track_from_text(c.track, c.in, t)) << c.in;
        EXPECT_EQ(t.text, c.out) << c.in;
        EXPECT_EQ(t.raw.empty(), std::string(c.out).empty()) << c.in;
    }
}

TEST(TrackFormat, StreamsThatDoNotDecode) {
    Track t;
    ASSERT_TRUE(track_from_text(2, "12345", t));
    Bytes bad_parity = t.raw;
    bad_parity[1] ^= 0x01;
    Bytes leading_zeros = reverse_bits(t.raw.data(), t.raw.size()); // wrong order
    Bytes ends_on_last_bit(t.raw.begin(), t.raw.begin() + 5);       // LRC reaches the last bit
    Bytes bad_lrc = t.raw;
    bad_lrc[4] ^= 0x21; // flips an LRC bit and its parity bit
    for (const Bytes& raw : {bad_parity, leading_zeros, ends_on_last_bit, bad_lrc, Bytes{0, 0}})
        EXPECT_EQ(decode_stream(2, raw), "");
    Bytes tail(t.raw.begin(), t.raw.begin() + 6);
    EXPECT_EQ(decode_stream(2, tail), ";12345?");
}

// ---------------------------------------------------------------------------
// Fixed replies and settings.

TEST(DeviceReplies, FixedRepliesByteExact) {
    Device d;
    const struct {
        Bytes frame, reply;
    } cases[] = {
        {B({ESC, 'e'}), B({ESC, 'y'})},
        {B({ESC, 0x87}), B({ESC, '0'})},
        {B({ESC, 'l'}), B({ESC, 61, 22})},
        {B({ESC, 'z', 0x05, 0xFF}), B({ESC, '0'})},
        {B({ESC, 'l'}), B({ESC, 0x05, 0xFF})},
        {B({ESC, 'b', 0x4B}), B({ESC, '0'})},
        {B({ESC, 'o', 0x07, 0x05, 0x00}), B({ESC, '0', 0x07, 0x05, 0x00})},
        {B({ESC, 'd'}), B({ESC, 'H'})},
        {B({ESC, 'y'}), B({ESC, '0'})},
        {B({ESC, 'd'}), B({ESC, 'L'})},
        {B({ESC, 'x'}), B({ESC, '0'})},
        {B({ESC, 'd'}), B({ESC, 'H'})},
        {B({ESC, 't'}), B({ESC, '3', 'S'})},
        {B({ESC, 'v'}), cat({B({ESC}), S("EMU-2.00")})},
        // Send-only commands and unknown bytes: no reply.
        {B({ESC, 'a'}), {}},
        {B({ESC, 0x81}), {}},
        {B({ESC, 0x85}), {}},
        {B({ESC, 0x86}), {}},
        {B({ESC, 0x99}), {}},
        {B({'x', 0x00, 0xFF}), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(send(d, c.frame), c.reply) << "command byte " << int(c.frame[1]);
    EXPECT_EQ(d.settings().bpi, 0x4B);
    EXPECT_EQ(d.settings().bpc[2], 0x00);
}

TEST(DeviceReplies, AnyChunkingGivesTheSameReplies) {
    const Bytes stream = cat({B({0x00, ESC, 'e', 'q', ESC, 'z', 1, 2, ESC, 'l'}),
                              write_frame("%AB?", ";12?", ""), B({ESC, 'v'})});
    Device whole;
    whole.settings().card_present = true;
    const Bytes expected = send(whole, stream);
    ASSERT_EQ(expected, cat({B({ESC, 'y', ESC, '0', ESC, 1, 2, ESC, '0', ESC}), S("EMU-2.00")}));
    for (size_t chunk : {1u, 2u, 3u, 7u}) {
        Device d;
        d.settings().card_present = true;
        Bytes got;
        for (size_t i = 0; i < stream.size(); i += chunk) {
            d.receive(stream.data() + i, std::min(chunk, stream.size() - i));
            const Bytes part = drain(d);
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, expected) << "chunk " << chunk;
        EXPECT_EQ(d.card().tracks[0].text, "%AB?");
    }
}

TEST(DeviceReplies, EachReplyIsOneMessage) {
    Device d;
    const Bytes two = B({ESC, 'e', ESC, 't'});
    d.receive(two.data(), two.size());
    Reply r;
    ASSERT_TRUE(d.take_reply(r));
    EXPECT_EQ(r.bytes, B({ESC, 'y'}));
    ASSERT_TRUE(d.take_reply(r));
    EXPECT_EQ(r.bytes, B({ESC, '3', 'S'}));
    EXPECT_FALSE(d.take_reply(r));
}

TEST(DeviceReplies, MalformedFramesAreDroppedAndTheNextIsServed) {
    const Bytes cases[] = {
        B({ESC, 'w', ESC, 'X'}),                 // wrong opening
        B({ESC, 'n', ESC, 's', ESC, 1, 0, 'Q'}), // no ESC 02 after track 1
        B({ESC, 'n', ESC, 's', ESC, 1, 0, ESC, 2, 0, ESC, 3, 0, '?', 'X'}), // no FS
    };
    for (const Bytes& bad : cases) {
        Device d;
        d.settings().card_present = true;
        EXPECT_EQ(send(d, cat({bad, B({ESC, 'e'})})), B({ESC, 'y'}));
        EXPECT_EQ(d.pending(), Pending::none);
    }
    // A frame that never completes is given up after 512 bytes.
    Device d;
    Bytes endless = B({ESC, 'w', ESC, 's', ESC, 1});
    endless.resize(600, 'A');
    EXPECT_EQ(send(d, cat({endless, B({ESC, 'e'})})), B({ESC, 'y'}));
}

// ---------------------------------------------------------------------------
// Card operations.

TEST(DeviceCard, ReadWaitsForASwipe) {
    Device d;
    EXPECT_EQ(send(d, B({ESC, 'r'})), Bytes{});
    EXPECT_EQ(d.pending(), Pending::read);
    d.swipe(sample_card());
    EXPECT_EQ(drain(d), read_reply("%B1234^TEST/CARD^2512?", ";1234=2512?", ";0123456789?"));
    EXPECT_EQ(d.pending(), Pending::none);
    d.swipe(); // nothing waits: no reply
    EXPECT_EQ(drain(d), Bytes{});
}

TEST(DeviceCard, BlankTracksReadAsStar) {
    Device d;
    d.settings().card_present = true;
    Track t2;
    ASSERT_TRUE(track_from_text(2, "99", t2));
    d.card().tracks[1] = t2;
    EXPECT_EQ(send(d, B({ESC, 'r'})), read_reply("*", ";99?", "*"));
    // Bits that do not decode read as "*" too, and raw as they are.
    d.card().tracks[0] = track_from_raw(1, B({0xFF, 0x00}));
    EXPECT_EQ(send(d, B({ESC, 'r'})), read_reply("*", ";99?", "*"));
    EXPECT_EQ(send(d, B({ESC, 'm'})),
              cat({B({ESC, 's', ESC, 1, 2, 0xFF, 0x00, ESC, 2, static_cast<int>(t2.raw.size())}),
                   t2.raw, B({ESC, 3, 0, '?', FS, ESC, '0'})}));
}

TEST(DeviceCard, RawReadByteExact) {
    Device d;
    d.card() = sample_card();
    EXPECT_EQ(send(d, B({ESC, 'm'})), Bytes{});
    d.swipe();
    Bytes expected = B({ESC, 's'});
    for (int t = 0; t < 3; ++t) {
        const Bytes& raw = d.card().tracks[t].raw;
        expected.insert(expected.end(), {ESC, uint8_t(t + 1), uint8_t(raw.size())});
        expected.insert(expected.end(), raw.begin(), raw.end());
    }
    expected.insert(expected.end(), {'?', FS, ESC, '0'});
    EXPECT_EQ(drain(d), expected);
}

TEST(DeviceCard, WriteThenRead) {
    Device d;
    d.card() = sample_card();
    EXPECT_EQ(send(d, write_frame("%NEW^ONE?", "", "42")), Bytes{}); // waits for a card
    EXPECT_EQ(d.pending(), Pending::write);
    d.swipe();
    EXPECT_EQ(drain(d), B({ESC, '0'}));
    // The empty track 2 kept its text; sentinels were added to track 3.
    d.settings().card_present = true;
    EXPECT_EQ(send(d, B({ESC, 'r'})), read_reply("%NEW^ONE?", ";1234=2512?", ";42?"));
    EXPECT_EQ(decode_stream(1, d.card().tracks[0].raw), "%NEW^ONE?");
}

TEST(DeviceCard, WriteTheTrackCannotHoldChangesNothing) {
    Device d;
    d.settings().card_present = true;
    d.card() = sample_card();
    EXPECT_EQ(send(d, write_frame("%OK?", "12AB", "")), B({ESC, '1'}));
    EXPECT_EQ(d.card().tracks[0].text, "%B1234^TEST/CARD^2512?");
}

TEST(DeviceCard, RawWriteStoresReadOrderAndDecodes) {
    Device d;
    d.settings().card_present = true;
    // Encoder output for ";12345?" trimmed as the library sends it: the last
    // character ends on the last bit sent, so the stripe behind it matters.
    const Bytes enc2 = B({0x2B, 0x88, 0x49, 0xEA, 0xAF});
    const Bytes enc1 = B({0xC5, 0xB0, 0xF8, 0x93, 0x01});
    EXPECT_EQ(send(d, raw_write_frame(enc1, enc2, {})), B({ESC, '0'}));
    EXPECT_EQ(d.card().tracks[1].raw, B({0xD4, 0x11, 0x92, 0x57, 0xF5, 0x00, 0x00}));
    EXPECT_EQ(send(d, B({ESC, 'r'})), read_reply("%AB?", ";12345?", "*"));
    // A raw write of bits that are no track: raw reads them back, read gives "*".
    EXPECT_EQ(send(d, raw_write_frame({}, {}, B({0xFF}))), B({ESC, '0'}));
    EXPECT_EQ(d.card().tracks[2].raw, B({0xFF, 0x00, 0x00}));
    EXPECT_EQ(send(d, B({ESC, 'r'})), read_reply("%AB?", ";12345?", "*"));
}

TEST(DeviceCard, EraseMask) {
    const struct {
        int mask;
        bool blank[3];
    } cases[] = {
        {0x00, {false, false, false}}, {0x01, {true, false, false}}, {0x02, {false, true, false}},
        {0x04, {false, false, true}},  {0x05, {true, false, true}},  {0x07, {true, true, true}},
        {0xF8, {false, false, false}}, // bits above track 3 mean nothing
    };
    for (const auto& c : cases) {
        Device d;
        d.card() = sample_card();
        EXPECT_EQ(send(d, B({ESC, 'c', c.mask})), Bytes{});
        EXPECT_EQ(d.pending(), Pending::erase);
        d.swipe();
        EXPECT_EQ(drain(d), B({ESC, '0'}));
        for (int t = 0; t < 3; ++t)
            EXPECT_EQ(d.card().tracks[t].blank(), c.blank[t])
                << "mask " << c.mask << " track " << t;
    }
}

TEST(DeviceCard, NewCommandEndsAWaitingOperation) {
    Device d;
    d.card() = sample_card();
    for (const Bytes& next : {B({ESC, 'a'}), B({ESC, 'e'}), B({ESC, 'm'})}) {
        send(d, B({ESC, 'c', 7}));
        send(d, next);
        d.swipe();
        drain(d);
        EXPECT_FALSE(d.card().tracks[0].blank()) << int(next[1]);
    }
}

// ---------------------------------------------------------------------------
// Faults.

TEST(DeviceFaults, ChangeRepliesAsDocumented) {
    const Card card = sample_card();
    const std::string t1 = card.tracks[0].text, t2 = card.tracks[1].text, t3 = card.tracks[2].text;
    const std::string longt = "%" + std::string(125, 'A') + "?";
    const struct {
        const char* fault;
        Bytes frame, reply;
    } cases[] = {
        {"silent", B({ESC, 'e'}), {}},
        {"silent", B({ESC, 'r'}), {}},
        {"short", B({ESC, 'e'}), B({ESC})},
        {"short", B({ESC, 'c', 1}), B({ESC})},
        {"short", B({ESC, 'r'}), without_last(read_reply(t1, t2, t3))},
        {"garbage", B({ESC, 'e'}), B({0x55, 0xAA, ESC, 'y'})},
        {"status", B({ESC, 'e'}), B({ESC, 'n'})},
        {"status", B({ESC, 'c', 1}), B({ESC, '1'})},
        {"status", B({ESC, 'r'}), read_reply(t1, t2, t3, '1')},
        {"status", B({ESC, 'v'}), cat({B({ESC}), S("EMU-2.00")})}, // no status byte there
        {"overlong", B({ESC, 'r'}), read_reply(longt, t2, t3)},
        {"leftover", B({ESC, 'e'}), B({ESC, 'y', '?', FS})},
        {"garbage,short,leftover", B({ESC, 'e'}), B({0x55, 0xAA, ESC, '?', FS})},
    };
    for (const auto& c : cases) {
        Device d;
        d.settings().card_present = true;
        d.card() = card;
        std::string error;
        ASSERT_TRUE(parse_faults(c.fault, d.faults(), error)) << error;
        EXPECT_EQ(send(d, c.frame), c.reply) << c.fault << " command " << int(c.frame[1]);
    }
}

TEST(DeviceFaults, SilentStillActs) {
    Device d;
    d.settings().card_present = true;
    d.card() = sample_card();
    d.faults().silent = true;
    EXPECT_EQ(send(d, B({ESC, 'c', 7})), Bytes{});
    EXPECT_TRUE(d.card().tracks[0].blank());
}

TEST(DeviceFaults, TimingTravelsWithTheReply) {
    Device d;
    d.faults().pause_ms = 60;
    d.faults().delay_ms = 5;
    d.faults().garbage = true;
    const Bytes f = B({ESC, 'e'});
    d.receive(f.data(), f.size());
    Reply r;
    ASSERT_TRUE(d.take_reply(r));
    EXPECT_EQ(r.delay_ms, 5u);
    EXPECT_EQ(r.pause_ms, 60u);
    EXPECT_EQ(r.pause_at, 3u); // after the reply's own first byte, past the garbage
    d.faults() = Faults{};
    d.faults().pause_ms = 60;
    d.faults().short_reply = true; // one byte left: nothing to pause inside
    d.receive(f.data(), f.size());
    ASSERT_TRUE(d.take_reply(r));
    EXPECT_EQ(r.pause_ms, 0u);
}

// ---------------------------------------------------------------------------
// Card images and control requests.

TEST(CardFile, Accepted) {
    LoadedCard loaded;
    std::string error;
    ASSERT_TRUE(load_card(
        R"( {"format": 1, "tracks": [ {"text": "%B1\u005EX?"}, {"raw": "d4 11 92 57 f5 00 00"}, {} ],
             "description": "kept", "coercivity": "low"} )",
        loaded, error, "card"))
        << error;
    const Card& c = loaded.card;
    EXPECT_EQ(c.tracks[0].text, "%B1^X?");
    EXPECT_EQ(c.tracks[1].text, ";12345?");
    EXPECT_EQ(c.tracks[1].raw.size(), 7u);
    EXPECT_TRUE(c.tracks[2].blank());
    EXPECT_EQ(loaded.hi_co, 0);
    ASSERT_TRUE(
        load_card(R"({"format":1,"tracks":[{"text":"%X?","raw":"00"}]})", loaded, error, "card"));
    EXPECT_EQ(loaded.card.tracks[0].text, "%X?"); // both given: kept as given
    EXPECT_EQ(loaded.card.tracks[0].raw, B({0}));
    EXPECT_TRUE(loaded.card.tracks[1].blank());
    EXPECT_EQ(loaded.hi_co, -1);
}

// A text in a layout of its own is encoded in it; the device's own read,
// which decodes the track's ISO layout, makes nothing of those bits, while
// the bits decode again in that layout.
TEST(CardFile, TextInAnotherFormat) {
    LoadedCard loaded;
    std::string error;
    ASSERT_TRUE(load_card(R"({"format": 1, "tracks": [null, {"text": "123", "format":
                                {"width": 5, "parity": "even", "start_sentinel": 11,
                                 "end_sentinel": 15}}]})",
                          loaded, error, "card"))
        << error;
    const Track& t = loaded.card.tracks[1];
    EXPECT_TRUE(t.text.empty());
    ASSERT_FALSE(t.raw.empty());
    // ";" (11) with even parity: 11 = 01011 has three ones, so the parity
    // bit is set: bits 1 1 0 1 1 in stream order, read order 11011...
    EXPECT_EQ(t.raw[0] >> 3, 0x1B);
}

TEST(CardFile, Refused) {
    const char* cases[] = {
        "",
        "[]",
        R"({"tracks": []})", // no format: an image of the older kind
        R"({"format": 1, "tracks": {}})",
        R"({"format": 1, "tracks": [{}, {}, {}, {}]})",
        R"({"format": 1, "tracks": [{"text": 5}]})",
        R"({"format": 1, "tracks": [{"raw": "abc"}]})",
        R"({"format": 1, "tracks": [{"raw": "zz"}]})",
        R"({"format": 1, "tracks": [{}, {"text": "ABC"}]})",
        R"({"format": 1, "tracks": [{"text": "\u0100"}]})",
        R"({"format": 1, "tracks": [{"text": "open)",
        R"({"format": 1, "tracks": []} trailing)",
        R"({"format": 1, "tracks": [], "name": "unknown keys are refused"})",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
    };
    for (const char* json : cases) {
        LoadedCard loaded;
        loaded.card = sample_card();
        std::string error;
        EXPECT_FALSE(load_card(json, loaded, error, "card")) << json;
        EXPECT_EQ(error.rfind("card:", 0), 0u) << json << " -> " << error;
        EXPECT_EQ(loaded.card.tracks[0].text, "%B1234^TEST/CARD^2512?") << json;
    }
}

TEST(Control, Requests) {
    Device d;
    const struct {
        const char* line;
        bool ok;
    } cases[] = {
        {"track 1 %HELLO?", true},
        {"track 2 123", true},
        {"track 3", true},
        {"raw 3 d41192", true},
        {"track 4 1", false},
        {"track 2 ABC", false},
        {"raw 1 0", false},
        {"card-present on", true},
        {"card-present maybe", false},
        {"fault silent pause=30", true},
        {"fault pause=x", false},
        {"fault loud", false},
        {"swipe", true},
        {"swipe now", false},
        {"jump", false},
        {"card {\"format\":1,\"tracks\":[{\"text\":\"%A?\"}]}", true},
        {"card /nonexistent/x", false},
    };
    for (const auto& c : cases) {
        const std::string answer = apply_control(d, c.line);
        EXPECT_EQ(answer == "ok", c.ok) << c.line << " -> " << answer;
        if (!c.ok) {
            EXPECT_EQ(answer.rfind("error: ", 0), 0u) << c.line;
        }
    }
    EXPECT_EQ(d.card().tracks[0].text, "%A?");
    EXPECT_TRUE(d.faults().silent);
    EXPECT_EQ(d.faults().pause_ms, 30u);
    EXPECT_EQ(apply_control(d, "power-on"), "ok");
    EXPECT_FALSE(d.faults().silent);
    EXPECT_FALSE(d.settings().card_present);
    EXPECT_EQ(d.card().tracks[0].text, "%A?"); // the card outlives a power cycle
    EXPECT_EQ(apply_control(d, " blank\r"), "ok");
    EXPECT_TRUE(d.card().tracks[0].blank());
}

TEST(Control, CardPresentCompletesWhatWaits) {
    Device d;
    d.card() = sample_card();
    send(d, B({ESC, 'c', 1}));
    EXPECT_EQ(apply_control(d, "card-present on"), "ok");
    EXPECT_EQ(drain(d), B({ESC, '0'}));
}

} // namespace
