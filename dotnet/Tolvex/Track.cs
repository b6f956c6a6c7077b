using System;

namespace Tolvex
{
    /// <summary>The parity of a track format's characters (the codec's modes 0, 1, 2).</summary>
    public enum Parity
    {
        /// <summary>No parity bit.</summary>
        None = 0,
        /// <summary>Odd parity: the last bit of each character makes the count of ones odd.</summary>
        Odd = 1,
        /// <summary>Even parity.</summary>
        Even = 2,
    }

    /// <summary>How a track's characters are laid out: width, parity and sentinels.</summary>
    public sealed class TrackFormat : IEquatable<TrackFormat>
    {
        /// <summary>ISO track 1: 7 bits with odd parity, "%" to "?".</summary>
        public static readonly TrackFormat Iso1 = new TrackFormat(7, Parity.Odd, 5, 31, "iso1");

        /// <summary>ISO track 2: 5 bits with odd parity, ";" to "?".</summary>
        public static readonly TrackFormat Iso2 = new TrackFormat(5, Parity.Odd, 11, 15, "iso2");

        /// <summary>ISO track 3: the layout of track 2.</summary>
        public static readonly TrackFormat Iso3 = new TrackFormat(5, Parity.Odd, 11, 15, "iso3");

        /// <summary>The three tracks' ISO formats, track 1 first (a new array each time).</summary>
        public static TrackFormat[] Iso
        {
            get { return new[] { Iso1, Iso2, Iso3 }; }
        }

        /// <summary>A format of one's own.</summary>
        /// <param name="width">Bits per character, parity bit included: 4 to 7.</param>
        /// <param name="parity">The parity.</param>
        /// <param name="startSentinel">The start sentinel's value (before the offset).</param>
        /// <param name="endSentinel">The end sentinel's value (before the offset).</param>
        /// <param name="name">A name for messages, "" when none.</param>
        /// <exception cref="ArgumentOutOfRangeException">A width or sentinel out of range.</exception>
        public TrackFormat(int width, Parity parity, int startSentinel, int endSentinel, string name = "")
        {
            if (width < 4 || width > 7)
                throw new ArgumentOutOfRangeException("width", width, "a track format's width is 4 to 7");
            if (parity != Parity.None && parity != Parity.Odd && parity != Parity.Even)
                throw new ArgumentOutOfRangeException("parity", parity, "parity is odd, even or none");
            Width = width;
            Parity = parity;
            int top = ValueLimit - 1;
            if (startSentinel < 0 || startSentinel > top)
                throw new ArgumentOutOfRangeException("startSentinel", startSentinel,
                                                      "sentinels of this format are 0 to " + top);
            if (endSentinel < 0 || endSentinel > top)
                throw new ArgumentOutOfRangeException("endSentinel", endSentinel,
                                                      "sentinels of this format are 0 to " + top);
            StartSentinel = startSentinel;
            EndSentinel = endSentinel;
            Name = name ?? "";
        }

        /// <summary>Bits per character, parity bit included: 4 to 7.</summary>
        public int Width { get; private set; }

        /// <summary>The parity of each character.</summary>
        public Parity Parity { get; private set; }

        /// <summary>The start sentinel's value, before the offset (5 for ISO track 1).</summary>
        public int StartSentinel { get; private set; }

        /// <summary>The end sentinel's value, before the offset (31 for ISO track 1).</summary>
        public int EndSentinel { get; private set; }

        /// <summary>"iso1", "iso2", "iso3", or "" for a format of one's own; formats with the
        /// same layout are equal whatever their names.</summary>
        public string Name { get; private set; }

        /// <summary>What the text adds to a character's value: 48 for widths 4 and 5, 32 for 6 and 7.</summary>
        public int Offset
        {
            get { return Width <= 5 ? 48 : 32; }
        }

        /// <summary>The number of character values (the parity bit is not a value bit).</summary>
        public int ValueLimit
        {
            get { return 1 << (Parity == Parity.None ? Width : Width - 1); }
        }

        /// <summary>The start sentinel as a character ("%" for ISO track 1).</summary>
        public char StartChar
        {
            get { return (char)(Offset + StartSentinel); }
        }

        /// <summary>The end sentinel as a character ("?" for the ISO tracks).</summary>
        public char EndChar
        {
            get { return (char)(Offset + EndSentinel); }
        }

        /// <summary>"iso1", "iso2" or "iso3".</summary>
        /// <param name="name">The format's name.</param>
        /// <returns>The format.</returns>
        /// <exception cref="ArgumentException">An unknown name.</exception>
        public static TrackFormat Named(string name)
        {
            switch (name)
            {
            case "iso1": return Iso1;
            case "iso2": return Iso2;
            case "iso3": return Iso3;
            default: throw new ArgumentException("unknown track format \"" + name + "\" (known: iso1, iso2, iso3)", "name");
            }
        }

        /// <summary>The text without its start and end sentinel, where it has them.</summary>
        /// <param name="text">A track text.</param>
        /// <returns>The characters between the sentinels.</returns>
        public string StripSentinels(string text)
        {
            if (text.Length > 0 && text[0] == StartChar)
                text = text.Substring(1);
            if (text.Length > 0 && text[text.Length - 1] == EndChar)
                text = text.Substring(0, text.Length - 1);
            return text;
        }

        /// <summary>Whether the two formats have the same layout.</summary>
        /// <param name="other">The other format.</param>
        /// <returns>True for the same width, parity and sentinels.</returns>
        public bool Equals(TrackFormat other)
        {
            return other != null && Width == other.Width && Parity == other.Parity &&
                   StartSentinel == other.StartSentinel && EndSentinel == other.EndSentinel;
        }

        /// <summary>Whether <paramref name="obj"/> is a format with the same layout.</summary>
        /// <param name="obj">Any object.</param>
        /// <returns>True for a format of the same layout.</returns>
        public override bool Equals(object obj)
        {
            return Equals(obj as TrackFormat);
        }

        /// <summary>A hash of the layout.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode()
        {
            return ((Width * 3 + (int)Parity) * 131 + StartSentinel) * 131 + EndSentinel;
        }

        /// <summary>The name, or the layout for a format without one.</summary>
        /// <returns>"iso2", or "5 bits odd 11..15".</returns>
        public override string ToString()
        {
            return Name.Length > 0 ? Name
                                   : Width + " bits " + Parity.ToString().ToLowerInvariant() + " " +
                                         StartSentinel + ".." + EndSentinel;
        }
    }

    /// <summary>
    /// The track codec: raw track bytes to track text and back. Raw bytes are always in
    /// read order: the first bit on the stripe is the most significant bit of the first
    /// byte, as a raw read delivers them and card images store them. (The library's
    /// encoder and MSR_Raw_Write use the opposite order; the binding reverses each byte's
    /// bits where the library needs it.)
    /// </summary>
    public static class Track
    {
        private static readonly byte[] Reversed = MakeReversed();

        private static byte[] MakeReversed()
        {
            var t = new byte[256];
            for (int b = 0; b < 256; b++)
            {
                int r = 0;
                for (int i = 0; i < 8; i++)
                    if ((b & (1 << i)) != 0)
                        r |= 0x80 >> i;
                t[b] = (byte)r;
            }
            return t;
        }

        /// <summary>Reverses the bit order of each byte (read order to write order and back).</summary>
        /// <param name="data">The bytes.</param>
        /// <returns>A new array.</returns>
        public static byte[] ReverseBits(byte[] data)
        {
            if (data == null)
                throw new ArgumentNullException("data");
            var r = new byte[data.Length];
            for (int i = 0; i < data.Length; i++)
                r[i] = Reversed[data[i]];
            return r;
        }

        /// <summary>Decodes one track's raw bytes (read order) in ISO track 2's format.</summary>
        /// <param name="raw">Up to 255 bytes.</param>
        /// <returns>The text from start through end sentinel, "" for no bytes.</returns>
        /// <exception cref="DecodeException">The bits do not decode.</exception>
        public static string Decode(byte[] raw)
        {
            return Decode(raw, TrackFormat.Iso2);
        }

        /// <summary>Decodes one track's raw bytes (read order) into its text.</summary>
        /// <param name="raw">Up to 255 bytes.</param>
        /// <param name="format">The track's format.</param>
        /// <returns>The characters from start sentinel through end sentinel
        /// (";4000001234567899=2912101?"), or "" when <paramref name="raw"/> is empty.</returns>
        /// <exception cref="DecodeException">The bits do not decode: no start sentinel at the
        /// first bit, a parity error, no end sentinel, or a wrong LRC character.</exception>
        /// <exception cref="ArgumentException">More than 255 bytes.</exception>
        public static string Decode(byte[] raw, TrackFormat format)
        {
            if (raw == null)
                throw new ArgumentNullException("raw");
            if (format == null)
                throw new ArgumentNullException("format");
            if (raw.Length > NativeMethods.RawTrackSize - 1)
                throw new ArgumentException("a raw track holds at most 255 bytes, not " + raw.Length, "raw");
            if (raw.Length == 0)
                return "";
            var buf = new byte[NativeMethods.RawTrackSize];
            buf[0] = (byte)raw.Length;
            Buffer.BlockCopy(raw, 0, buf, 1, raw.Length);
            var text = new byte[NativeMethods.DecodedTextSize];
            int r = Library.Call(() => NativeMethods.MSR_DecodeTrack(
                                     text, buf, format.Width, (int)format.Parity, format.StartSentinel,
                                     format.EndSentinel));
            if (r < 0)
                throw new DecodeException("the raw bits do not decode in the " +
                                          (format.Name.Length > 0 ? format.Name : "given") + " format");
            return Text.FromNul(text, 0, text.Length);
        }

        /// <summary>Encodes one track's text in ISO track 2's format.</summary>
        /// <param name="text">The text, with or without sentinels.</param>
        /// <returns>The raw bytes in read order.</returns>
        public static byte[] Encode(string text)
        {
            return Encode(text, TrackFormat.Iso2);
        }

        /// <summary>Encodes one track's text into raw bytes in read order.</summary>
        /// <param name="text">The text, with or without its sentinels; the encoder adds them
        /// and the LRC character.</param>
        /// <param name="format">The track's format.</param>
        /// <returns>The raw bytes, ending in one or two blank (zero) bytes; none for a text
        /// without characters.</returns>
        /// <exception cref="ArgumentException">A character the format cannot hold, a
        /// sentinel inside the data, or a text too long for a track.</exception>
        public static byte[] Encode(string text, TrackFormat format)
        {
            if (text == null)
                throw new ArgumentNullException("text");
            if (format == null)
                throw new ArgumentNullException("format");
            string data = format.StripSentinels(text);
            if (data.Length == 0)
                return new byte[0];
            CheckCharacters(data, format);
            byte[] input = Tolvex.Text.ToNulTerminated(data);
            var buf = new byte[NativeMethods.EncodedTrackSize];
            int n = Library.Call(() => NativeMethods.MSR_EncodeTrack(
                                     input, buf, format.Width, (int)format.Parity, format.StartSentinel,
                                     format.EndSentinel));
            if (n < 0)
                throw new ArgumentException("a track in the " + (format.Name.Length > 0 ? format.Name : "given") +
                                                " format cannot hold " + data.Length + " characters",
                                            "text");
            var raw = new byte[n];
            Buffer.BlockCopy(buf, 1, raw, 0, n);
            return ReverseBits(raw);
        }

        /// <summary>Throws naming the first character of <paramref name="data"/> (sentinels
        /// removed) that the format cannot hold, or a sentinel inside the data.</summary>
        private static void CheckCharacters(string data, TrackFormat format)
        {
            int lo = format.Offset, hi = format.Offset + format.ValueLimit;
            foreach (char c in data)
                if (c < lo || c >= hi || c == format.StartChar || c == format.EndChar)
                    throw new ArgumentException(
                        "'" + c + "' (0x" + ((int)c).ToString("X2") + ") is not a character of the track's format",
                        "text");
        }
    }
}
