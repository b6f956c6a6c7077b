using System;

namespace Tolvex
{
    /// <summary>The ISO fields of one track's text.</summary>
    public sealed class IsoFields
    {
        internal IsoFields() { }
    }

    internal static class Iso
    {
        // Until the card library serves masking, every digit is hidden.
        internal static string Masked(string text, int track)
        {
            var c = text.ToCharArray();
            for (int i = 0; i < c.Length; i++)
                if (c[i] >= '0' && c[i] <= '9')
                    c[i] = '*';
            return new string(c);
        }

        internal static IsoFields Parse(string text, int track, bool? lrcOk)
        {
            return null;
        }
    }
}
