// The track codec through the library: read order both ways.
using System;
using System.Linq;

namespace Tolvex.Tests
{
    internal static class TrackTests
    {
        public static void Register()
        {
            foreach (var c in new[]
                     {
                         Tuple.Create(TrackFormat.Iso1, "%B4000001234567899^SAMPLE/CARD^2912101?"),
                         Tuple.Create(TrackFormat.Iso2, ";4000001234567899=2912101?"),
                         Tuple.Create(TrackFormat.Iso3, ";011234567890123456789=1234?"),
                         Tuple.Create(new TrackFormat(6, Parity.None, 1, 2), "!ABC\""),
                     })
            {
                var k = c;
                Runner.Add("encode and decode in " + k.Item1, () =>
                {
                    byte[] raw = Track.Encode(k.Item2, k.Item1);
                    Assert.Equal(k.Item2, Track.Decode(raw, k.Item1), "round trip");
                    // Without its sentinels the text encodes the same.
                    Assert.Seq(raw, Track.Encode(k.Item1.StripSentinels(k.Item2), k.Item1), "without sentinels");
                });
            }

            Runner.Add("raw bytes are in read order: the start sentinel's first bit is the top bit", () =>
            {
                // ";" is 11 = 01011 with odd parity 0: bits 1,1,0,1,0 least significant first.
                byte[] raw = Track.Encode(";1?", TrackFormat.Iso2);
                Assert.Equal(0xD0, raw[0] & 0xF8, "first five bits");
                Assert.Seq(raw, Track.ReverseBits(Track.ReverseBits(raw)), "reversing twice");
            });

            Runner.Add("decode failures and refused texts", () =>
            {
                byte[] raw = Track.Encode(";123?", TrackFormat.Iso2);
                raw[1] ^= 0x10; // one bit of a character: its parity fails
                var e = Assert.Throws<DecodeException>(() => Track.Decode(raw, TrackFormat.Iso2));
                Assert.Equal("MSR_DecodeTrack", e.Function, "function");
                Assert.Throws<DecodeException>(() => Track.Decode(new byte[] { 0xFF, 0x01 }, TrackFormat.Iso2));
                Assert.Equal("", Track.Decode(new byte[0], TrackFormat.Iso2), "no bytes");
                Assert.Throws<ArgumentException>(() => Track.Decode(new byte[256], TrackFormat.Iso2));
                Assert.Throws<ArgumentException>(() => Track.Encode(";12A?", TrackFormat.Iso2));
                Assert.Throws<ArgumentException>(() => Track.Encode(";1;2?", TrackFormat.Iso2));
                Assert.Throws<ArgumentException>(() => Track.Encode(new string('1', 199), TrackFormat.Iso2));
                Assert.Equal(0, Track.Encode(";?", TrackFormat.Iso2).Length, "an empty text");
            });

            Runner.Add("raw card decode and encode", () =>
            {
                var card = new Card(Emulator.Sample);
                RawCard raw = RawCard.Encode(card);
                Card back = raw.Decode();
                Assert.Seq(card.Tracks, back.Tracks, "texts");
                Assert.True(back.Decoded, "decoded");
                Assert.Seq(new[] { "", Emulator.Sample[1], "" },
                           new RawCard(new byte[] { 0xFF }, raw.Track2).Decode().Tracks, "an undecodable track is blank");
            });
        }
    }
}
