using System;
using System.Text;

namespace Tolvex
{
    /// <summary>
    /// The ISO fields of one track's text, as the card library reads them: layouts
    /// "track1-b" ("%B" PAN "^" NAME "^" YYMM SSS DISC "?"), "track2" (";" PAN "=" YYMM
    /// SSS DISC "?") and "track3" (";" FC PAN "=" DISC "?"). <see cref="ToString"/> shows
    /// only the masked account number.
    /// </summary>
    public sealed class IsoFields
    {
        internal IsoFields() { }

        /// <summary>"track1-b", "track2" or "track3".</summary>
        public string Layout { get; internal set; }

        /// <summary>The whole account number (1 to 19 digits). Keep it out of logs:
        /// <see cref="PanMasked"/> is the form to show.</summary>
        public string Pan { get; internal set; }

        /// <summary>The account number with all but its first 6 and last 4 digits masked
        /// (only the last 4 kept for 5 to 10 digits, none for fewer).</summary>
        public string PanMasked { get; internal set; }

        /// <summary>The number of digits of the account number.</summary>
        public int PanLength { get; internal set; }

        /// <summary>Whether the account number passes the Luhn check.</summary>
        public bool LuhnOk { get; internal set; }

        /// <summary>Whether the LRC character checked out when the text was decoded from a
        /// raw read; null when the text did not come from decoding raw bits.</summary>
        public bool? LrcOk { get; internal set; }

        /// <summary>The cardholder's name (track1-b), else null.</summary>
        public string Name { get; internal set; }

        /// <summary>The expiry as YYMM, null when left out or in layout track3.</summary>
        public string Expiry { get; internal set; }

        /// <summary>The three-digit service code, null when left out or in layout track3.</summary>
        public string ServiceCode { get; internal set; }

        /// <summary>The two-digit format code of layout track3, else null.</summary>
        public string FormatCode { get; internal set; }

        /// <summary>The discretionary data after the fields, "" when none.</summary>
        public string Discretionary { get; internal set; }

        /// <summary>The fields, the account number masked:
        /// "track1-b: account 400000******7899 (Luhn ok), name SAMPLE/CARD, expiry 29/12, service code 101".</summary>
        /// <returns>The text, in the words of <c>tolvex read --iso</c>.</returns>
        public override string ToString()
        {
            var s = new StringBuilder(Layout).Append(": account ").Append(PanMasked)
                        .Append(LuhnOk ? " (Luhn ok)" : " (Luhn fails)");
            if (FormatCode != null)
                s.Append(", format code ").Append(FormatCode);
            if (Name != null)
                s.Append(", name ").Append(Name);
            if (Expiry != null)
                s.Append(", expiry ").Append(Expiry.Substring(0, 2)).Append('/').Append(Expiry.Substring(2));
            if (ServiceCode != null)
                s.Append(", service code ").Append(ServiceCode);
            if (Discretionary.Length > 0)
                s.Append(", discretionary ").Append(Discretionary);
            return s.ToString();
        }
    }

    /// <summary>The card library's ISO fields and masking.</summary>
    internal static class Iso
    {
        // Texts the ISO functions take: up to 255 characters.
        private const int MaxText = NativeMethods.CardTextSize - 1;

        internal static string Masked(string text, int track)
        {
            byte[] input = Text.ToNulTerminated(text);
            if (input == null || text.Length > MaxText || text.Length == 0)
                return text.Length == 0 ? text : new string('*', text.Length);
            var masked = new byte[input.Length];
            int r = Library.Call(() => NativeMethods.tolvex_card_masked_text(track, input, masked, masked.Length));
            // Should the library refuse, nothing of the text is shown.
            return r == NativeMethods.CARD_OK ? Text.FromNul(masked, 0, masked.Length) : new string('*', text.Length);
        }

        internal static IsoFields Parse(string text, int track, bool? lrcOk)
        {
            byte[] input = Text.ToNulTerminated(text);
            if (input == null || text.Length > MaxText)
                return null;
            int lrc = lrcOk.HasValue ? (lrcOk.Value ? 1 : 0) : NativeMethods.CardLrcUnknown;
            NativeMethods.CardIso f = default(NativeMethods.CardIso);
            int r = Library.Call(() => NativeMethods.tolvex_card_iso_fields(track, input, lrc, NativeMethods.CardShowPan,
                                                                            out f));
            if (r != 1)
                return null;
            string pan = Text.FromNul(f.Pan, 0, f.Pan.Length);
            return new IsoFields
            {
                Layout = Text.FromNul(f.Layout, 0, f.Layout.Length),
                Pan = pan,
                PanMasked = MaskPan(pan),
                PanLength = f.PanLength,
                LuhnOk = f.LuhnOk == 1,
                LrcOk = f.LrcOk == NativeMethods.CardLrcUnknown ? (bool?)null : f.LrcOk == 1,
                Name = f.HasName != 0 ? Text.FromNul(f.Name, 0, f.Name.Length) : null,
                Expiry = f.HasExpiry != 0 ? Text.FromNul(f.Expiry, 0, f.Expiry.Length) : null,
                ServiceCode = f.HasServiceCode != 0 ? Text.FromNul(f.ServiceCode, 0, f.ServiceCode.Length) : null,
                FormatCode = f.HasFormatCode != 0 ? Text.FromNul(f.FormatCode, 0, f.FormatCode.Length) : null,
                Discretionary = Text.FromNul(f.Discretionary, 0, f.Discretionary.Length),
            };
        }

        private static string MaskPan(string pan)
        {
            byte[] input = Text.ToNulTerminated(pan);
            var masked = new byte[input.Length];
            int r = Library.Call(() => NativeMethods.tolvex_card_mask_pan(input, masked, masked.Length));
            if (r != NativeMethods.CARD_OK)
                throw new TolvexException("the card library cannot mask an account number of " + pan.Length +
                                          " digits", r, null, "tolvex_card_mask_pan");
            return Text.FromNul(masked, 0, masked.Length);
        }
    }
}
