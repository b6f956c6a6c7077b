// Waiting for a swipe and reading the card: its texts or its raw tracks.
using System;
using System.Threading;
using System.Threading.Tasks;

namespace Tolvex
{
    public sealed partial class Device
    {
        // ------------------------------------------------------------ reading

        /// <summary>Waits for a swipe and returns the three track texts (tolvex_read).</summary>
        /// <param name="timeout">How long to wait for the card; null waits until it comes.</param>
        /// <returns>The card's texts.</returns>
        /// <exception cref="NoCardException">No card within the timeout (the device was reset).</exception>
        /// <exception cref="ReadFailedException">The device could not read the card.</exception>
        public Card Read(TimeSpan? timeout = null)
        {
            return ReadCore(timeout, CancellationToken.None);
        }

        /// <summary>Waits for a swipe on a worker thread and returns the three track texts.</summary>
        /// <param name="cancellationToken">Cancelling ends the wait with
        /// OperationCanceledException and resets the device.</param>
        /// <returns>The card's texts.</returns>
        public Task<Card> ReadAsync(CancellationToken cancellationToken)
        {
            return ReadAsync(null, cancellationToken);
        }

        /// <summary>Waits for a swipe on a worker thread and returns the three track texts.</summary>
        /// <param name="timeout">How long to wait for the card; null waits until it comes.</param>
        /// <param name="cancellationToken">Cancelling ends the wait with
        /// OperationCanceledException and resets the device.</param>
        /// <returns>The card's texts.</returns>
        public Task<Card> ReadAsync(TimeSpan? timeout = null,
                                    CancellationToken cancellationToken = default(CancellationToken))
        {
            return Task.Run(() => ReadCore(timeout, cancellationToken), cancellationToken);
        }

        private Card ReadCore(TimeSpan? timeout, CancellationToken token)
        {
            return ReadInto(NativeMethods.TrackTextSize,
                            (l, b) => NativeMethods.tolvex_read(l, TimeoutMs(timeout), b[0], b[1], b[2]), "tolvex_read",
                            "card read", b => Card.FromBuffers(b[0], b[1], b[2], false), timeout, token);
        }

        // One of the library's reads into three buffers of the size, converted; the buffers
        // are zeroed whatever the read's end (the conversion zeroes them itself).
        private T ReadInto<T>(int size, Func<IntPtr, byte[][], int> read, string function, string what,
                              Func<byte[][], T> convert, TimeSpan? timeout, CancellationToken token)
        {
            CheckTimeout(timeout);
            return Run(() =>
            {
                var b = new[] { new byte[size], new byte[size], new byte[size] };
                try
                {
                    int r = Wait(l => read(l, b), token);
                    CheckWait(r, function, what, token);
                }
                catch
                {
                    Wipe(b);
                    throw;
                }
                return convert(b);
            });
        }

        /// <summary>Waits for a swipe and returns each track's raw bytes, in read order
        /// (tolvex_read_raw).</summary>
        /// <param name="timeout">How long to wait for the card; null waits until it comes.</param>
        /// <returns>The card's raw tracks.</returns>
        /// <exception cref="NoCardException">No card within the timeout (the device was reset).</exception>
        public RawCard ReadRaw(TimeSpan? timeout = null)
        {
            return ReadRawCore(timeout, CancellationToken.None);
        }

        /// <summary>Waits for a swipe on a worker thread and returns the raw tracks.</summary>
        /// <param name="timeout">How long to wait for the card; null waits until it comes.</param>
        /// <param name="cancellationToken">Cancelling ends the wait with
        /// OperationCanceledException and resets the device.</param>
        /// <returns>The card's raw tracks.</returns>
        public Task<RawCard> ReadRawAsync(TimeSpan? timeout = null,
                                          CancellationToken cancellationToken = default(CancellationToken))
        {
            return Task.Run(() => ReadRawCore(timeout, cancellationToken), cancellationToken);
        }

        private RawCard ReadRawCore(TimeSpan? timeout, CancellationToken token)
        {
            return ReadInto(NativeMethods.RawTrackSize,
                            (l, b) => NativeMethods.tolvex_read_raw(l, TimeoutMs(timeout), b[0], b[1], b[2]),
                            "tolvex_read_raw", "raw card read", b => RawCard.FromBuffers(b[0], b[1], b[2]), timeout,
                            token);
        }
    }
}
