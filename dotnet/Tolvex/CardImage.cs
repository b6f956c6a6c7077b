using System;
using System.Collections.ObjectModel;
using System.IO;
using System.Text;

namespace Tolvex
{
    /// <summary>One track of a card image: its text and/or raw bits, and its format.</summary>
    public sealed class TrackImage
    {
        private readonly byte[] raw;

        /// <summary>A track of an image.</summary>
        /// <param name="text">Start sentinel through end sentinel, or null.</param>
        /// <param name="raw">The bits in read order, or null (copied).</param>
        /// <param name="format">The track's layout, null for the track's own ISO format.</param>
        public TrackImage(string text = null, byte[] raw = null, TrackFormat format = null)
        {
            Text = text;
            this.raw = raw == null ? null : (byte[])raw.Clone();
            Format = format;
        }

        /// <summary>The text, start sentinel through end sentinel, or null.</summary>
        public string Text { get; private set; }

        /// <summary>A copy of the raw bits in read order, or null.</summary>
        public byte[] Raw
        {
            get { return raw == null ? null : (byte[])raw.Clone(); }
        }

        internal byte[] RawRef
        {
            get { return raw; }
        }

        /// <summary>The track's layout, null for the track's own ISO format.</summary>
        public TrackFormat Format { get; private set; }

        /// <summary>Whether the track has neither text nor raw bits.</summary>
        public bool IsBlank
        {
            get { return Text == null && raw == null; }
        }
    }

    /// <summary>
    /// A card image: one card as a JSON document (docs/card-image.md), read and written by
    /// the card library with the same refusals as the tolvex tool
    /// ("card.json:7: tracks[1].raw: ...").
    /// </summary>
    public sealed class CardImage
    {
        private readonly TrackImage[] tracks;

        /// <summary>An image of three tracks.</summary>
        /// <param name="tracks">Up to three tracks, null entries blank.</param>
        /// <param name="coercivity">High or Low, or null to leave the device's setting.</param>
        /// <param name="description">A free description, or null.</param>
        public CardImage(TrackImage[] tracks, Coercivity? coercivity = null, string description = null)
        {
            if (tracks == null)
                throw new ArgumentNullException("tracks");
            if (tracks.Length > 3)
                throw new ArgumentException("a card image has at most three tracks, not " + tracks.Length, "tracks");
            if (coercivity == Tolvex.Coercivity.Unknown)
                throw new ArgumentException("coercivity: High, Low or null", "coercivity");
            this.tracks = new TrackImage[3];
            for (int i = 0; i < 3; i++)
                this.tracks[i] = i < tracks.Length && tracks[i] != null ? tracks[i] : new TrackImage();
            Coercivity = coercivity;
            Description = description;
        }

        /// <summary>The three tracks, track 1 first.</summary>
        public ReadOnlyCollection<TrackImage> Tracks
        {
            get { return Array.AsReadOnly(tracks); }
        }

        /// <summary>High or Low, or null for "leave the device's setting".</summary>
        public Coercivity? Coercivity { get; private set; }

        /// <summary>The description, or null.</summary>
        public string Description { get; private set; }

        /// <summary>An image of what was read: the texts of <paramref name="card"/> and/or the
        /// bits of <paramref name="raw"/>.</summary>
        /// <param name="card">The texts, or null.</param>
        /// <param name="raw">The raw bits, or null.</param>
        /// <param name="coercivity">High or Low, or null.</param>
        /// <param name="description">A description, or null.</param>
        /// <returns>The image.</returns>
        public static CardImage FromCard(Card card, RawCard raw = null, Coercivity? coercivity = null,
                                         string description = null)
        {
            var t = new TrackImage[3];
            for (int i = 0; i < 3; i++)
            {
                string text = card != null && card.Tracks[i].Length > 0 ? card.Tracks[i] : null;
                byte[] bits = raw != null && raw.TrackRef(i).Length > 0 ? raw.TrackRef(i) : null;
                t[i] = new TrackImage(text, bits);
            }
            return new CardImage(t, coercivity, description);
        }

        private TrackFormat FormatOf(int i)
        {
            return tracks[i].Format ?? TrackFormat.Iso[i];
        }

        /// <summary>The track texts: each track's text, else its raw bits decoded ("" when
        /// they do not decode).</summary>
        /// <returns>The card.</returns>
        public Card ToCard()
        {
            var texts = new string[3];
            for (int i = 0; i < 3; i++)
            {
                TrackImage t = tracks[i];
                if (t.Text != null)
                    texts[i] = t.Text;
                else if (t.RawRef != null)
                {
                    try
                    {
                        texts[i] = Track.Decode(t.RawRef, FormatOf(i));
                    }
                    catch (DecodeException)
                    {
                        texts[i] = "";
                    }
                }
                else
                    texts[i] = "";
            }
            return new Card(texts, false);
        }

        /// <summary>The raw bits: each track's raw bytes, else its text encoded in its format.</summary>
        /// <returns>The raw card.</returns>
        public RawCard ToRaw()
        {
            var raw = new byte[3][];
            for (int i = 0; i < 3; i++)
            {
                TrackImage t = tracks[i];
                raw[i] = t.RawRef ?? (string.IsNullOrEmpty(t.Text) ? new byte[0] : Track.Encode(t.Text, FormatOf(i)));
            }
            return new RawCard(raw);
        }

        // ------------------------------------------------------------ reading

        /// <summary>Reads an image file.</summary>
        /// <param name="path">The file; refusals name it as given.</param>
        /// <returns>The image.</returns>
        /// <exception cref="CardImageException">A document that is refused, with where and why.</exception>
        public static CardImage Load(string path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            return Parse(File.ReadAllBytes(path), path);
        }

        /// <summary>Reads an image from JSON text.</summary>
        /// <param name="json">The document.</param>
        /// <param name="source">The name refusals give the document; null: "card image".</param>
        /// <returns>The image.</returns>
        /// <exception cref="CardImageException">A document that is refused, with where and why.</exception>
        public static CardImage Parse(string json, string source = null)
        {
            if (json == null)
                throw new ArgumentNullException("json");
            return Parse(new UTF8Encoding(false).GetBytes(json), source);
        }

        private static CardImage Parse(byte[] json, string source)
        {
            byte[] name = source == null ? null : Nul(Encoding.UTF8.GetBytes(source));
            var message = new byte[NativeMethods.CardMessageSize];
            NativeMethods.CardImageData d = default(NativeMethods.CardImageData);
            int r = Library.Call(() => NativeMethods.tolvex_card_image_read(json, json.Length, name, out d, message,
                                                                            message.Length));
            if (r == NativeMethods.CARD_REFUSED)
                throw new CardImageException(Tolvex.Text.Utf8(message));
            if (r != NativeMethods.CARD_OK)
                throw new CardImageException((source ?? "card image") + ": the card library refused it (" + r + ")");
            var t = new[] { FromData(d.Track1), FromData(d.Track2), FromData(d.Track3) };
            string description = Tolvex.Text.Utf8(d.Description);
            Coercivity? co = d.Coercivity == 1 ? Tolvex.Coercivity.High
                             : d.Coercivity == 2 ? Tolvex.Coercivity.Low : (Coercivity?)null;
            return new CardImage(t, co, description.Length > 0 ? description : null);
        }

        private static byte[] Nul(byte[] b)
        {
            var n = new byte[b.Length + 1];
            Buffer.BlockCopy(b, 0, n, 0, b.Length);
            return n;
        }

        private static TrackImage FromData(NativeMethods.CardTrack t)
        {
            string text = t.HasText != 0 ? Tolvex.Text.FromBytes(t.Text, 0, t.TextLength) : null;
            byte[] raw = null;
            if (t.HasRaw != 0)
            {
                raw = new byte[t.RawLength];
                Buffer.BlockCopy(t.Raw, 0, raw, 0, t.RawLength);
            }
            TrackFormat format = t.HasFormat != 0
                                     ? new TrackFormat(t.Format.Width, (Parity)t.Format.Parity, t.Format.StartSentinel,
                                                       t.Format.EndSentinel)
                                     : null;
            return new TrackImage(text, raw, format);
        }

        // ------------------------------------------------------------ writing

        /// <summary>The image as JSON text, laid out as the tolvex tool writes it: one line per
        /// track, raw bytes as spaced lower-case hex pairs.</summary>
        /// <returns>The document, ending with a newline.</returns>
        /// <exception cref="CardImageException">A text its format cannot hold, or a description
        /// the document cannot carry.</exception>
        public string ToJson()
        {
            NativeMethods.CardImageData d = ToData();
            var json = new byte[4096];
            int length = 0;
            int r = Library.Call(() => NativeMethods.tolvex_card_image_write(ref d, json, json.Length, out length));
            if (r == NativeMethods.CARD_SMALL_BUFFER)
            {
                json = new byte[length + 1];
                r = Library.Call(() => NativeMethods.tolvex_card_image_write(ref d, json, json.Length, out length));
            }
            if (r != NativeMethods.CARD_OK)
                throw new CardImageException("the card image cannot be written: " +
                                             (r == NativeMethods.CARD_REFUSED ? "a track's text does not fit its format"
                                                                              : "a value out of range (" + r + ")"));
            return Encoding.UTF8.GetString(json, 0, length);
        }

        /// <summary>Writes the image to a file (UTF-8, as <see cref="ToJson"/>).</summary>
        /// <param name="path">The file, created or replaced.</param>
        public void Save(string path)
        {
            if (path == null)
                throw new ArgumentNullException("path");
            File.WriteAllBytes(path, new UTF8Encoding(false).GetBytes(ToJson()));
        }

        private NativeMethods.CardImageData ToData()
        {
            var d = new NativeMethods.CardImageData
            {
                Track1 = ToData(tracks[0]),
                Track2 = ToData(tracks[1]),
                Track3 = ToData(tracks[2]),
                Coercivity = Coercivity == Tolvex.Coercivity.High ? 1 : Coercivity == Tolvex.Coercivity.Low ? 2 : 0,
                Description = new byte[NativeMethods.CardDescriptionSize],
            };
            byte[] desc = Encoding.UTF8.GetBytes(Description ?? "");
            if (desc.Length >= NativeMethods.CardDescriptionSize || Array.IndexOf(desc, (byte)0) >= 0)
                throw new CardImageException("a card image's description is at most " +
                                             (NativeMethods.CardDescriptionSize - 1) + " bytes of UTF-8 without NUL");
            Buffer.BlockCopy(desc, 0, d.Description, 0, desc.Length);
            return d;
        }

        private static NativeMethods.CardTrack ToData(TrackImage t)
        {
            var d = new NativeMethods.CardTrack
            {
                Text = new byte[NativeMethods.CardTrackTextSize],
                Raw = new byte[NativeMethods.CardRawMax],
            };
            if (t.Text != null)
            {
                byte[] text = Tolvex.Text.ToNulTerminated(t.Text);
                if (text == null || text.Length > NativeMethods.CardTrackTextSize)
                    throw new CardImageException("a card image track's text is at most " +
                                                 (NativeMethods.CardTrackTextSize - 1) + " 8-bit characters without NUL");
                d.HasText = 1;
                d.TextLength = t.Text.Length;
                Buffer.BlockCopy(text, 0, d.Text, 0, t.Text.Length);
            }
            if (t.RawRef != null)
            {
                if (t.RawRef.Length < 1 || t.RawRef.Length > NativeMethods.CardRawMax)
                    throw new CardImageException("a card image track's raw bits are 1 to 255 bytes");
                d.HasRaw = 1;
                d.RawLength = t.RawRef.Length;
                Buffer.BlockCopy(t.RawRef, 0, d.Raw, 0, t.RawRef.Length);
            }
            if (t.Format != null)
            {
                d.HasFormat = 1;
                d.Format = new NativeMethods.CardFormat
                {
                    Width = t.Format.Width,
                    Parity = (int)t.Format.Parity,
                    StartSentinel = t.Format.StartSentinel,
                    EndSentinel = t.Format.EndSentinel,
                };
            }
            return d;
        }

        // ------------------------------------------------------------ a card

        /// <summary>Writes the image to a card: its coercivity first when it names one, then its
        /// raw bits when any track has them (text-only tracks encoded in their format), else
        /// its texts.</summary>
        /// <param name="device">The open device.</param>
        /// <param name="verify">Whether to read the card back and compare.</param>
        /// <param name="timeout">How long to wait for each swipe; null waits until it comes.</param>
        public void Write(Device device, bool verify = false, TimeSpan? timeout = null)
        {
            if (device == null)
                throw new ArgumentNullException("device");
            if (Coercivity.HasValue)
                device.Coercivity = Coercivity.Value;
            bool anyRaw = false;
            foreach (TrackImage t in tracks)
                anyRaw |= t.RawRef != null;
            if (anyRaw)
                device.WriteRaw(ToRaw(), verify, timeout);
            else
                device.Write(tracks[0].Text, tracks[1].Text, tracks[2].Text, verify, timeout);
        }
    }
}
