// ISO fields, masking and card images through the card library, on the
// shared tables under tests/data; a card image round trip through the device.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;

namespace Tolvex.Tests
{
    internal static class CardTests
    {
        private static Dictionary<string, object> Obj(object o)
        {
            return (Dictionary<string, object>)o;
        }

        private static List<object> List(object o)
        {
            return (List<object>)o;
        }

        private static string Str(Dictionary<string, object> d, string key)
        {
            object v;
            return d.TryGetValue(key, out v) ? (string)v : null;
        }

        private static string Hex(byte[] b)
        {
            return b == null ? null : string.Concat(b.Select(x => x.ToString("x2")));
        }

        public static void Register(string source)
        {
            string data = Path.Combine(source, "tests", "data");
            var iso = Obj(Json.Load(Path.Combine(data, "iso_cases.json")));

            Runner.Add("ISO fields of the shared table", () =>
            {
                foreach (object c in List(iso["fields"]))
                {
                    var k = Obj(c);
                    int track = (int)(double)k["track"];
                    string text = (string)k["text"];
                    var tracks = new string[3];
                    tracks[track - 1] = text;
                    IsoFields f = new Card(tracks).TrackIso(track);
                    string what = "track " + track + " " + text;
                    if (k["fields"] == null)
                    {
                        Assert.True(f == null, what + ": no fields (" + Str(k, "why") + ")");
                        continue;
                    }
                    var want = Obj(k["fields"]);
                    Assert.True(f != null, what + ": fields");
                    Assert.Equal((string)want["layout"], f.Layout, what + ": layout");
                    Assert.Equal((string)want["pan"], f.PanMasked, what + ": masked account number");
                    Assert.Equal((int)(double)want["pan_length"], f.PanLength, what + ": its length");
                    Assert.Equal((bool)want["luhn_ok"], f.LuhnOk, what + ": Luhn");
                    Assert.Equal(Str(want, "name"), f.Name, what + ": name");
                    Assert.Equal(Str(want, "expiry"), f.Expiry, what + ": expiry");
                    Assert.Equal(Str(want, "service_code"), f.ServiceCode, what + ": service code");
                    Assert.Equal(Str(want, "format_code"), f.FormatCode, what + ": format code");
                    Assert.Equal((string)want["discretionary"], f.Discretionary, what + ": discretionary");
                    Assert.Equal(null, f.LrcOk, what + ": LRC not known");
                    Assert.True(!f.ToString().Contains(f.Pan) || f.Pan == f.PanMasked, what + ": printed masked");
                }
                foreach (object c in List(iso["show_pan"]))
                {
                    var k = Obj(c);
                    int track = (int)(double)k["track"];
                    var tracks = new string[3];
                    tracks[track - 1] = (string)k["text"];
                    Assert.Equal((string)k["pan"], new Card(tracks).TrackIso(track).Pan, "whole account number");
                }
            });

            Runner.Add("masked texts of the shared table, and a card's printed form", () =>
            {
                foreach (object c in List(iso["masked_text"]))
                {
                    var k = Obj(c);
                    int track = (int)(double)k["track"];
                    var tracks = new string[3];
                    tracks[track - 1] = (string)k["text"];
                    Assert.Equal((string)k["masked"], new Card(tracks).MaskedTracks[track - 1], "masked " + k["text"]);
                }
                var card = new Card(Emulator.Sample);
                Assert.Equal("Card(tracks=[\"%B400000******7899^SAMPLE/CARD^2912101?\", " +
                                 "\";400000******7899=2912101?\", \";01123456*********6789=1234?\"], decoded=false)",
                             card.ToString(), "printed");
                Assert.Equal("400000******7899", card.IsoFields.PanMasked, "the card's fields are track 1's");
                Assert.Equal("SAMPLE/CARD", card.IsoFields.Name, "name");
                Assert.Equal(true, RawCard.Encode(card).Decode().IsoFields.LrcOk, "LRC of a decoded track");
            });

            var accepted = Obj(Json.Load(Path.Combine(data, "card_images", "accepted.json")));
            Runner.Add("card images of the shared table: read and written", () =>
            {
                foreach (object c in List(accepted["accepted"]))
                {
                    var k = Obj(c);
                    string file = Str(k, "file");
                    CardImage image = file != null ? CardImage.Load(Path.Combine(data, "card_images", file))
                                                   : CardImage.Parse((string)k["document"]);
                    string what = file ?? (string)k["document"];
                    var want = Obj(k["image"]);
                    Assert.Equal(Str(want, "description") ?? "", image.Description ?? "", what + ": description");
                    Assert.Equal(Str(want, "coercivity"),
                                 image.Coercivity.HasValue ? image.Coercivity.Value.ToString().ToLowerInvariant() : null,
                                 what + ": coercivity");
                    List<object> tracks = List(want["tracks"]);
                    for (int i = 0; i < 3; i++)
                    {
                        TrackImage t = image.Tracks[i];
                        if (tracks[i] == null)
                        {
                            Assert.True(t.IsBlank, what + ": track " + (i + 1) + " blank");
                            continue;
                        }
                        var wt = Obj(tracks[i]);
                        Assert.Equal(Str(wt, "text"), t.Text, what + ": track " + (i + 1) + " text");
                        Assert.Equal(Str(wt, "raw"), Hex(t.Raw), what + ": track " + (i + 1) + " raw");
                        var wf = wt["format"] == null ? null : Obj(wt["format"]);
                        Assert.Equal(wf == null ? null : wf["width"] + " " + wf["parity"] + " " + wf["start_sentinel"] + " " + wf["end_sentinel"],
                                     t.Format == null ? null : t.Format.Width + " " + t.Format.Parity.ToString().ToLowerInvariant() + " " +
                                                                   t.Format.StartSentinel + " " + t.Format.EndSentinel,
                                     what + ": track " + (i + 1) + " format");
                    }
                    Assert.Equal((string)k["written"], image.ToJson(), what + ": written");
                    Assert.Equal((string)k["written"], CardImage.Parse(image.ToJson()).ToJson(), what + ": read back");
                }
            });

            var refused = Obj(Json.Load(Path.Combine(data, "card_images", "refused.json")));
            Runner.Add("card images of the shared table: refused with where and why", () =>
            {
                foreach (object c in List(refused["refused"]))
                {
                    var k = Obj(c);
                    var e = Assert.Throws<CardImageException>(() => CardImage.Parse((string)k["document"], "f.json"),
                                                              (string)k["document"]);
                    Assert.Equal((string)k["message"], e.Message, "message");
                }
            });

            Runner.Add("a card image dumped from a card, saved, loaded and written back", () =>
            {
                string path = Path.Combine(Path.GetTempPath(), "tolvex-dotnet-" + Guid.NewGuid().ToString("N") + ".json");
                try
                {
                    using (Device dev = Device.Open(Emulator.Port))
                    {
                        CardImage.FromCard(dev.Read(TimeSpan.FromSeconds(5)), dev.ReadRaw(TimeSpan.FromSeconds(5)),
                                           Coercivity.High, "dumped").Save(path);
                        Emulator.Control("blank");
                        dev.Coercivity = Coercivity.Low;
                        CardImage image = CardImage.Load(path);
                        Assert.Equal("dumped", image.Description, "description");
                        image.Write(dev, verify: true, timeout: TimeSpan.FromSeconds(5));
                        Assert.Equal(Coercivity.High, dev.Coercivity, "coercivity");
                        Assert.Seq(Emulator.Sample, dev.Read(TimeSpan.FromSeconds(5)).Tracks, "texts");
                        // Texts only: written as texts.
                        Emulator.Control("blank");
                        CardImage.FromCard(new Card(null, ";1234567890=2512?")).Write(dev, verify: true,
                                                                                      timeout: TimeSpan.FromSeconds(5));
                        Assert.Seq(new[] { "", ";1234567890=2512?", "" }, dev.Read(TimeSpan.FromSeconds(5)).Tracks, "texts");
                    }
                }
                finally
                {
                    File.Delete(path);
                }
            });
        }
    }
}
