// Writing track texts or raw tracks, and erasing; each optionally verified by a second swipe.
using System;
using System.Linq;
using System.Threading;
using System.Threading.Tasks;

namespace Tolvex
{
    public sealed partial class Device
    {
        // ------------------------------------------------------------ writing

        /// <summary>Writes track texts (tolvex_write) and waits for the device's status.</summary>
        /// <param name="track1">Track 1's text; null or "" keeps what the card holds.</param>
        /// <param name="track2">Track 2's text; null or "" keeps what the card holds.</param>
        /// <param name="track3">Track 3's text; null or "" keeps what the card holds.</param>
        /// <param name="verify">Whether to read the card back (a second swipe) and compare
        /// each written track, sentinels aside.</param>
        /// <param name="timeout">How long to wait for each swipe; null waits until it comes.</param>
        /// <returns>The card read back when verifying, else null.</returns>
        /// <exception cref="ArgumentException">No text, a character above 0xFF or NUL, or
        /// more than 500 characters in all (nothing is sent).</exception>
        /// <exception cref="WriteFailedException">The device reported a failed write.</exception>
        /// <exception cref="VerifyMismatchException">The card read back differs.</exception>
        public Card Write(string track1, string track2 = null, string track3 = null, bool verify = false,
                          TimeSpan? timeout = null)
        {
            return WriteCore(new[] { track1, track2, track3 }, verify, timeout, CancellationToken.None);
        }

        /// <summary>Writes track texts on a worker thread, as <see cref="Write"/>.</summary>
        /// <param name="track1">Track 1's text; null or "" keeps what the card holds.</param>
        /// <param name="track2">Track 2's text; null or "" keeps what the card holds.</param>
        /// <param name="track3">Track 3's text; null or "" keeps what the card holds.</param>
        /// <param name="verify">Whether to read the card back and compare.</param>
        /// <param name="timeout">How long to wait for each swipe; null waits until it comes.</param>
        /// <param name="cancellationToken">Cancelling ends the wait with
        /// OperationCanceledException and resets the device.</param>
        /// <returns>The card read back when verifying, else null.</returns>
        public Task<Card> WriteAsync(string track1, string track2 = null, string track3 = null, bool verify = false,
                                     TimeSpan? timeout = null,
                                     CancellationToken cancellationToken = default(CancellationToken))
        {
            var texts = new[] { track1, track2, track3 };
            return Task.Run(() => WriteCore(texts, verify, timeout, cancellationToken), cancellationToken);
        }

        private Card WriteCore(string[] given, bool verify, TimeSpan? timeout, CancellationToken token)
        {
            CheckTimeout(timeout);
            var texts = new string[3];
            var data = new byte[3][];
            int total = 0;
            for (int i = 0; i < 3; i++)
            {
                texts[i] = given[i] ?? "";
                data[i] = Text.ToNulTerminated(texts[i]);
                if (data[i] == null)
                    throw new ArgumentException("track texts are 8-bit characters without NUL", "track" + (i + 1));
                total += texts[i].Length;
            }
            if (total == 0)
                throw new ArgumentException("nothing to write: give at least one track text");
            if (total > NativeMethods.WriteTextMax)
                throw new ArgumentException("the three texts hold " + total + " characters; one write takes at most " +
                                            NativeMethods.WriteTextMax);
            return Send(l => NativeMethods.tolvex_write(l, data[0], data[1], data[2], TimeoutMs(timeout), verify ? 1 : 0),
                        data, "tolvex_write", "card write", verify ? TextReadBack : (Func<Card>)null, () => texts,
                        card => card.Tracks.ToArray(), token);
        }

        /// <summary>Writes raw track bytes in read order, e.g. those of <see cref="ReadRaw"/>
        /// (tolvex_write_raw). The bits are reversed into the order the library's raw write
        /// takes, in buffers of the binding's own (the library rewrites their count bytes):
        /// the caller's arrays stay as they are.</summary>
        /// <param name="raw">The tracks; a blank track keeps what the card holds.</param>
        /// <param name="verify">Whether to raw-read the card back and compare each written
        /// track, trailing blank bytes aside.</param>
        /// <param name="timeout">How long to wait for each swipe; null waits until it comes.</param>
        /// <returns>The card read back when verifying, else null.</returns>
        /// <exception cref="ArgumentException">Every track blank, or more than 497 bytes in
        /// all after trailing blank bytes (nothing is sent).</exception>
        /// <exception cref="WriteFailedException">The device reported a failed write.</exception>
        /// <exception cref="VerifyMismatchException">The card read back differs.</exception>
        public RawCard WriteRaw(RawCard raw, bool verify = false, TimeSpan? timeout = null)
        {
            return WriteRawCore(raw, verify, timeout, CancellationToken.None);
        }

        /// <summary>Writes raw track bytes on a worker thread, as <see cref="WriteRaw"/>.</summary>
        /// <param name="raw">The tracks; a blank track keeps what the card holds.</param>
        /// <param name="verify">Whether to raw-read the card back and compare.</param>
        /// <param name="timeout">How long to wait for each swipe; null waits until it comes.</param>
        /// <param name="cancellationToken">Cancelling ends the wait with
        /// OperationCanceledException and resets the device.</param>
        /// <returns>The card read back when verifying, else null.</returns>
        public Task<RawCard> WriteRawAsync(RawCard raw, bool verify = false, TimeSpan? timeout = null,
                                           CancellationToken cancellationToken = default(CancellationToken))
        {
            return Task.Run(() => WriteRawCore(raw, verify, timeout, cancellationToken), cancellationToken);
        }

        private static int Trimmed(byte[] t)
        {
            int n = t.Length;
            while (n > 0 && t[n - 1] == 0)
                n--;
            return n > 0 ? n : Math.Min(t.Length, 1);
        }

        private RawCard WriteRawCore(RawCard raw, bool verify, TimeSpan? timeout, CancellationToken token)
        {
            if (raw == null)
                throw new ArgumentNullException("raw");
            CheckTimeout(timeout);
            int total = 0;
            bool any = false;
            var bufs = new byte[3][];
            for (int i = 0; i < 3; i++)
            {
                byte[] t = raw.TrackRef(i);
                any |= t.Length > 0;
                total += Trimmed(t);
                bufs[i] = new byte[NativeMethods.RawTrackSize];
                bufs[i][0] = (byte)t.Length;
                Buffer.BlockCopy(Track.ReverseBits(t), 0, bufs[i], 1, t.Length);
            }
            if (!any)
                throw new ArgumentException("nothing to write: every raw track is blank", "raw");
            if (total > NativeMethods.RawWriteMax)
                throw new ArgumentException("the three raw tracks hold " + total + " bytes; one raw write takes at most " +
                                            NativeMethods.RawWriteMax, "raw");
            Func<RawCard, object[]> tracks = c => new object[] { c.TrackRef(0).Clone(), c.TrackRef(1).Clone(),
                                                                 c.TrackRef(2).Clone() };
            return Send(l => NativeMethods.tolvex_write_raw(l, bufs[0], bufs[1], bufs[2], TimeoutMs(timeout),
                                                            verify ? 1 : 0),
                        bufs, "tolvex_write_raw", "raw card write", verify ? RawReadBack : (Func<RawCard>)null,
                        () => tracks(raw), tracks, token);
        }

        // Sends a write or an erase and waits for the device's status; the buffers sent
        // are zeroed whatever the end. With readBack (a verify), the card the library read
        // back (null from a library that keeps none), checked against the expected tracks.
        private T Send<T>(Func<IntPtr, int> send, byte[][] buffers, string function, string what, Func<T> readBack,
                          Func<object[]> expected, Func<T, object[]> tracksOf, CancellationToken token)
            where T : class
        {
            return Run(() =>
            {
                int r;
                try
                {
                    r = Wait(send, token);
                }
                finally
                {
                    Wipe(buffers);
                }
                T back = readBack != null ? readBack() : null;
                Verified(r, function, what, expected(), back == null ? null : tracksOf(back), token);
                return back;
            });
        }

        /// <summary>Erases the given tracks (1, 2, 3; all three when none is given) and waits
        /// for the device's status (tolvex_erase).</summary>
        /// <param name="tracks">The tracks to erase.</param>
        /// <exception cref="ArgumentOutOfRangeException">A track other than 1, 2 or 3.</exception>
        /// <exception cref="WriteFailedException">The device reported a failed erase.</exception>
        public void Erase(params int[] tracks)
        {
            EraseCore(tracks, false, null, CancellationToken.None);
        }

        /// <summary>Erases the given tracks, waiting at most <paramref name="timeout"/> for the
        /// swipe, and with <paramref name="verify"/> reads the card back: the erased tracks
        /// must be blank.</summary>
        /// <param name="tracks">The tracks to erase; none or null for all three.</param>
        /// <param name="verify">Whether to read the card back (a second swipe).</param>
        /// <param name="timeout">How long to wait for each swipe; null waits until it comes.</param>
        /// <exception cref="VerifyMismatchException">An erased track is not blank.</exception>
        public void Erase(int[] tracks, bool verify, TimeSpan? timeout = null)
        {
            EraseCore(tracks, verify, timeout, CancellationToken.None);
        }

        /// <summary>Erases the given tracks on a worker thread, as <see cref="Erase(int[], bool, TimeSpan?)"/>.</summary>
        /// <param name="tracks">The tracks to erase; none or null for all three.</param>
        /// <param name="verify">Whether to read the card back (a second swipe).</param>
        /// <param name="timeout">How long to wait for each swipe; null waits until it comes.</param>
        /// <param name="cancellationToken">Cancelling ends the wait with
        /// OperationCanceledException and resets the device.</param>
        /// <returns>The task.</returns>
        public Task EraseAsync(int[] tracks, bool verify = false, TimeSpan? timeout = null,
                               CancellationToken cancellationToken = default(CancellationToken))
        {
            return Task.Run(() => EraseCore(tracks, verify, timeout, cancellationToken), cancellationToken);
        }

        private void EraseCore(int[] tracks, bool verify, TimeSpan? timeout, CancellationToken token)
        {
            CheckTimeout(timeout);
            if (tracks == null || tracks.Length == 0)
                tracks = new[] { 1, 2, 3 };
            int mask = 0;
            foreach (int t in tracks)
            {
                if (t < 1 || t > 3)
                    throw new ArgumentOutOfRangeException("tracks", t, "tracks are 1, 2 and 3");
                mask |= 1 << (t - 1);
            }
            Send(l => NativeMethods.tolvex_erase(l, mask, TimeoutMs(timeout), verify ? 1 : 0), new byte[0][], "tolvex_erase",
                 "erase", verify ? TextReadBack : (Func<Card>)null, () => new object[] { "", "", "" },
                 card => card.Tracks.ToArray(), token);
        }
    }
}
