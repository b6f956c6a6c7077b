using System;
using System.Collections.Generic;
using System.Collections.ObjectModel;
using System.Text;

namespace Tolvex
{
    /// <summary>
    /// The three track texts of a card, as a read delivers them. Each text runs from
    /// start sentinel through end sentinel ("%B4000001234567899^SAMPLE/CARD^2912101?");
    /// a blank track, or one the device could not read, is "". <see cref="ToString"/>
    /// masks the account number of ISO tracks, so that a card in a log does not give it
    /// away; the texts themselves are whole.
    /// </summary>
    public sealed class Card
    {
        private readonly string[] tracks;

        /// <summary>A card with the given texts (fewer than three: the rest blank).</summary>
        /// <param name="tracks">Up to three texts; null counts as "".</param>
        public Card(params string[] tracks) : this(tracks, false) { }

        /// <summary>A card with the given texts.</summary>
        /// <param name="tracks">Up to three texts; null counts as "".</param>
        /// <param name="decoded">Whether the texts were decoded from a raw read (their LRC
        /// characters checked).</param>
        public Card(IList<string> tracks, bool decoded)
        {
            if (tracks == null)
                throw new ArgumentNullException("tracks");
            if (tracks.Count > 3)
                throw new ArgumentException("a card has three tracks, not " + tracks.Count + " texts", "tracks");
            this.tracks = new string[3];
            trackBytes = new byte[3][];
            for (int i = 0; i < 3; i++)
            {
                this.tracks[i] = i < tracks.Count && tracks[i] != null ? tracks[i] : "";
                trackBytes[i] = Latin1(this.tracks[i]);
            }
            Decoded = decoded;
        }

        // The texts' 8-bit bytes: the form of the card that can be wiped.
        private readonly byte[][] trackBytes;

        private static byte[] Latin1(string text)
        {
            var b = new byte[text.Length];
            for (int i = 0; i < b.Length; i++)
                b[i] = (byte)text[i];
            return b;
        }

        private Card(byte[][] bytes, bool decoded)
        {
            tracks = new string[3];
            trackBytes = bytes;
            for (int i = 0; i < 3; i++)
                tracks[i] = Text.FromBytes(bytes[i], 0, bytes[i].Length);
            Decoded = decoded;
        }

        // The card in the library's three text buffers (NUL-terminated, through "?"),
        // which are zeroed once converted: the library's copies of card data.
        internal static Card FromBuffers(byte[] b1, byte[] b2, byte[] b3, bool decoded)
        {
            var buffers = new[] { b1, b2, b3 };
            try
            {
                var bytes = new byte[3][];
                for (int i = 0; i < 3; i++)
                {
                    byte[] b = buffers[i];
                    int q = b[0] == 0 ? -1 : Array.IndexOf(b, (byte)'?');
                    int end = b[0] == 0 ? 0 : q >= 0 ? q + 1 : Array.IndexOf(b, (byte)0);
                    bytes[i] = new byte[end < 0 ? b.Length : end];
                    Buffer.BlockCopy(b, 0, bytes[i], 0, bytes[i].Length);
                }
                return new Card(bytes, decoded);
            }
            finally
            {
                foreach (byte[] b in buffers)
                    Array.Clear(b, 0, b.Length);
            }
        }

        /// <summary>The 8-bit bytes of track 1, 2 or 3's text: the array itself, which
        /// <see cref="Clear"/> zeros (strings cannot be wiped; these can).</summary>
        /// <param name="track">1, 2 or 3.</param>
        /// <returns>The text's bytes.</returns>
        public byte[] GetTrackBytes(int track)
        {
            if (track < 1 || track > 3)
                throw new ArgumentOutOfRangeException("track", "tracks are 1, 2 and 3");
            return trackBytes[track - 1];
        }

        /// <summary>Zeros the texts' bytes (<see cref="GetTrackBytes"/>) and blanks the
        /// texts. The strings the texts were stay in memory until the garbage collector
        /// reuses it: .NET strings cannot be wiped.</summary>
        public void Clear()
        {
            for (int i = 0; i < 3; i++)
            {
                Array.Clear(trackBytes[i], 0, trackBytes[i].Length);
                tracks[i] = "";
            }
        }

        /// <summary>The three texts, track 1 first.</summary>
        public ReadOnlyCollection<string> Tracks
        {
            get { return Array.AsReadOnly(tracks); }
        }

        /// <summary>Track 1's text.</summary>
        public string Track1
        {
            get { return tracks[0]; }
        }

        /// <summary>Track 2's text.</summary>
        public string Track2
        {
            get { return tracks[1]; }
        }

        /// <summary>Track 3's text.</summary>
        public string Track3
        {
            get { return tracks[2]; }
        }

        /// <summary>True when the texts were decoded from a raw read, so that their LRC
        /// characters were checked.</summary>
        public bool Decoded { get; private set; }

        /// <summary>The texts with the account number of each ISO track masked.</summary>
        public ReadOnlyCollection<string> MaskedTracks
        {
            get
            {
                var m = new string[3];
                for (int i = 0; i < 3; i++)
                    m[i] = Iso.Masked(tracks[i], i + 1);
                return Array.AsReadOnly(m);
            }
        }

        /// <summary>The ISO fields of track 1, 2 or 3, or null when it has no known layout.</summary>
        /// <param name="track">1, 2 or 3.</param>
        /// <returns>The fields, or null.</returns>
        public IsoFields TrackIso(int track)
        {
            if (track < 1 || track > 3)
                throw new ArgumentOutOfRangeException("track", track, "tracks are 1, 2 and 3");
            string text = tracks[track - 1];
            return text.Length == 0 ? null : Iso.Parse(text, track, Decoded ? (bool?)true : null);
        }

        /// <summary>The card's ISO fields: those of track 1 (which also has the name), else
        /// track 2, else track 3; null when no track has a known layout.</summary>
        public IsoFields IsoFields
        {
            get
            {
                for (int t = 1; t <= 3; t++)
                {
                    IsoFields f = TrackIso(t);
                    if (f != null)
                        return f;
                }
                return null;
            }
        }

        /// <summary>The printed form, account numbers masked:
        /// Card(tracks=["%B400000******7899^...", ...], decoded=false).</summary>
        /// <returns>The text.</returns>
        public override string ToString()
        {
            var s = new StringBuilder("Card(tracks=[");
            var m = MaskedTracks;
            for (int i = 0; i < 3; i++)
                s.Append(i > 0 ? ", " : "").Append(Text.Quote(m[i]));
            return s.Append("], decoded=").Append(Decoded ? "true" : "false").Append(")").ToString();
        }
    }

    /// <summary>
    /// The raw bytes of a card's three tracks, in read order (first bit on the stripe =
    /// most significant bit of the first byte); an empty array for a blank track. These
    /// are the bytes a raw read delivers; <see cref="Device.WriteRaw"/> takes them as
    /// they are.
    /// </summary>
    public sealed class RawCard
    {
        private readonly byte[][] tracks;

        /// <summary>A raw card of the given tracks (fewer than three: the rest blank).</summary>
        /// <param name="tracks">Up to three tracks of up to 255 bytes; null counts as blank.
        /// The bytes are copied.</param>
        public RawCard(params byte[][] tracks)
        {
            if (tracks == null)
                throw new ArgumentNullException("tracks");
            if (tracks.Length > 3)
                throw new ArgumentException("a card has three tracks, not " + tracks.Length + " raw tracks", "tracks");
            this.tracks = new byte[3][];
            for (int i = 0; i < 3; i++)
            {
                byte[] t = i < tracks.Length && tracks[i] != null ? tracks[i] : new byte[0];
                if (t.Length > 255)
                    throw new ArgumentException("raw track " + (i + 1) + ": at most 255 bytes, not " + t.Length, "tracks");
                this.tracks[i] = (byte[])t.Clone();
            }
        }

        /// <summary>A copy of track 1, 2 or 3's bytes.</summary>
        /// <param name="track">1, 2 or 3.</param>
        /// <returns>A new array.</returns>
        public byte[] GetTrack(int track)
        {
            if (track < 1 || track > 3)
                throw new ArgumentOutOfRangeException("track", track, "tracks are 1, 2 and 3");
            return (byte[])tracks[track - 1].Clone();
        }

        /// <summary>A copy of track 1's bytes.</summary>
        public byte[] Track1
        {
            get { return GetTrack(1); }
        }

        /// <summary>A copy of track 2's bytes.</summary>
        public byte[] Track2
        {
            get { return GetTrack(2); }
        }

        /// <summary>A copy of track 3's bytes.</summary>
        public byte[] Track3
        {
            get { return GetTrack(3); }
        }

        internal byte[] TrackRef(int index)
        {
            return tracks[index];
        }

        // The card in the library's three raw buffers (count byte, then the bytes),
        // which are zeroed once converted.
        internal static RawCard FromBuffers(byte[] b1, byte[] b2, byte[] b3)
        {
            var buffers = new[] { b1, b2, b3 };
            try
            {
                var t = new byte[3][];
                for (int i = 0; i < 3; i++)
                {
                    t[i] = new byte[buffers[i][0]];
                    Buffer.BlockCopy(buffers[i], 1, t[i], 0, t[i].Length);
                }
                var card = new RawCard(t);
                foreach (byte[] x in t)
                    Array.Clear(x, 0, x.Length);
                return card;
            }
            finally
            {
                foreach (byte[] b in buffers)
                    Array.Clear(b, 0, b.Length);
            }
        }

        /// <summary>Zeros the raw tracks the card holds (copies that
        /// <see cref="GetTrack"/> gave out are the caller's to clear).</summary>
        public void Clear()
        {
            foreach (byte[] t in tracks)
                Array.Clear(t, 0, t.Length);
        }

        /// <summary>The track texts, each track decoded in its ISO format.</summary>
        /// <returns>A decoded card; a track that does not decode (or is blank) is "".</returns>
        public Card Decode()
        {
            return Decode(TrackFormat.Iso);
        }

        /// <summary>The track texts, each track decoded in its format.</summary>
        /// <param name="formats">Three formats, track 1 first.</param>
        /// <returns>A decoded card; a track that does not decode (or is blank) is "" (use
        /// <see cref="Track.Decode(byte[], TrackFormat)"/> to tell the two apart).</returns>
        public Card Decode(IList<TrackFormat> formats)
        {
            CheckFormats(formats);
            var texts = new string[3];
            for (int i = 0; i < 3; i++)
            {
                try
                {
                    texts[i] = Track.Decode(tracks[i], formats[i]);
                }
                catch (DecodeException)
                {
                    texts[i] = "";
                }
            }
            return new Card(texts, true);
        }

        /// <summary>The raw bytes of a card's texts, each encoded in its ISO format.</summary>
        /// <param name="card">The texts.</param>
        /// <returns>The raw card.</returns>
        public static RawCard Encode(Card card)
        {
            return Encode(card, TrackFormat.Iso);
        }

        /// <summary>The raw bytes of a card's texts, each encoded in its format.</summary>
        /// <param name="card">The texts.</param>
        /// <param name="formats">Three formats, track 1 first.</param>
        /// <returns>The raw card.</returns>
        public static RawCard Encode(Card card, IList<TrackFormat> formats)
        {
            if (card == null)
                throw new ArgumentNullException("card");
            CheckFormats(formats);
            var raw = new byte[3][];
            for (int i = 0; i < 3; i++)
                raw[i] = card.Tracks[i].Length > 0 ? Track.Encode(card.Tracks[i], formats[i]) : new byte[0];
            return new RawCard(raw);
        }

        private static void CheckFormats(IList<TrackFormat> formats)
        {
            if (formats == null)
                throw new ArgumentNullException("formats");
            if (formats.Count != 3)
                throw new ArgumentException("three track formats, one per track, not " + formats.Count, "formats");
        }

        /// <summary>The printed form: each track's length and its first bytes.</summary>
        /// <returns>The text.</returns>
        public override string ToString()
        {
            var s = new StringBuilder("RawCard(");
            for (int i = 0; i < 3; i++)
                s.Append(i > 0 ? ", " : "").Append(tracks[i].Length).Append(" bytes");
            return s.Append(")").ToString();
        }
    }
}
