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
            for (int i = 0; i < 3; i++)
                this.tracks[i] = i < tracks.Count && tracks[i] != null ? tracks[i] : "";
            Decoded = decoded;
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
