// How a Device runs a call on its link, and how a result becomes an exception.
using System;
using System.Collections.Generic;
using System.Threading;

namespace Tolvex
{
    public sealed partial class Device
    {
        // ------------------------------------------------------------ calling

        private T Run<T>(Func<T> body)
        {
            lock (operation)
            {
                if (closed)
                    throw new TolvexException("the link to " + Port + " is closed");
                return body();
            }
        }

        private void Run(Action body)
        {
            Run(() => { body(); return 0; });
        }

        private void Call(string function, Func<IntPtr, int> call, string what)
        {
            IntPtr l = link;
            int r = Library.Link(() => call(l));
            if (r != NativeMethods.MSR_OK)
                throw Error(r, function, what);
        }

        private TolvexException Error(int code, string function, string what)
        {
            what = code == -2 ? "no answer from the device on " + Port : (what ?? function) + " on " + Port;
            return TolvexException.FromCode(code, function, what);
        }

        // How often a cancelled wait asks the library again, until its call has returned.
        private const int CancelAgainMs = 50;

        // One of the library's waits for a card; cancelling the token cancels it (the
        // library resets the device) and ends it with OperationCanceledException.
        private int Wait(Func<IntPtr, int> wait, CancellationToken token)
        {
            token.ThrowIfCancellationRequested();
            IntPtr l = link;
            if (!token.CanBeCanceled)
                return Library.Link(() => wait(l));
            var cancelling = new RepeatedCancel(this);
            try
            {
                using (token.Register(cancelling.Start))
                    return Library.Link(() =>
                    {
                        try
                        {
                            return wait(l);
                        }
                        finally
                        {
                            cancelling.Returned();
                        }
                    });
            }
            finally
            {
                cancelling.Returned();
            }
        }

        // The cancel of one wait. The token may fire before the library's call has begun
        // (between the check and the call, or while the library holds the call back), and
        // the library drops a cancel while no call runs on the link: so it is asked again
        // until the call has returned. None is sent once Returned has run; one under way as
        // the call returns meets no later call, since every call on the Device runs under
        // the operation lock, which this wait holds until Returned has run.
        private sealed class RepeatedCancel
        {
            private readonly Device device;
            private readonly object guard = new object();
            private bool returned;
            private Timer again;

            public RepeatedCancel(Device device)
            {
                this.device = device;
            }

            public void Start()
            {
                lock (guard)
                {
                    if (returned)
                        return;
                    device.Cancel();
                    if (again == null)
                        again = new Timer(_ => Again(), null, CancelAgainMs, CancelAgainMs);
                }
            }

            private void Again()
            {
                lock (guard)
                    if (!returned)
                        device.Cancel();
            }

            public void Returned()
            {
                lock (guard)
                {
                    returned = true;
                    if (again != null)
                        again.Dispose();
                    again = null;
                }
            }
        }

        private void CheckWait(int r, string function, string what, CancellationToken token)
        {
            if (r == NativeMethods.MSR_OK)
                return;
            TolvexException e = Error(r, function, what);
            if (r == CancelledCode && token.IsCancellationRequested)
                throw new OperationCanceledException(e.Message, e, token);
            throw e;
        }

        // VerifyMismatchException with each track the library found different, else the
        // failure the result is.
        private void Verified(int r, string function, string what, object[] expected, object[] back,
                              CancellationToken token)
        {
            if (r != VerifyMismatchCode)
            {
                CheckWait(r, function, what, token);
                return;
            }
            int mask = Library.Link(() => NativeMethods.tolvex_last_mismatch(link));
            var mismatches = new List<TrackMismatch>();
            for (int t = 1; t <= 3; t++)
                if (mask > 0 && (mask & (1 << (t - 1))) != 0)
                    mismatches.Add(new TrackMismatch(t, expected[t - 1], back == null ? null : back[t - 1]));
            throw Mismatch(mismatches, Error(r, function, what));
        }

        private static int TimeoutMs(TimeSpan? timeout)
        {
            if (!timeout.HasValue)
                return -1;
            return (int)Math.Min(Math.Ceiling(timeout.Value.TotalMilliseconds), int.MaxValue);
        }

        private static void CheckTimeout(TimeSpan? timeout)
        {
            if (timeout.HasValue && timeout.Value < TimeSpan.Zero)
                throw new ArgumentOutOfRangeException("timeout", timeout, "a time to wait, or null to wait for the card");
        }

        // The card the library read back for the last verify on the link; null from a
        // library that does not keep it.
        private Card TextReadBack()
        {
            var b = new[] { new byte[NativeMethods.TrackTextSize], new byte[NativeMethods.TrackTextSize],
                            new byte[NativeMethods.TrackTextSize] };
            if (!ReadBack(l => NativeMethods.tolvex_last_read_back(l, b[0], b[1], b[2]), b))
                return null;
            return Card.FromBuffers(b[0], b[1], b[2], false);
        }

        private RawCard RawReadBack()
        {
            var b = new[] { new byte[NativeMethods.RawTrackSize], new byte[NativeMethods.RawTrackSize],
                            new byte[NativeMethods.RawTrackSize] };
            if (!ReadBack(l => NativeMethods.tolvex_last_raw_read_back(l, b[0], b[1], b[2]), b))
                return null;
            return RawCard.FromBuffers(b[0], b[1], b[2]);
        }

        // Whether the library filled the buffers; when it did not, they are zeroed here
        // (a failed call may have left part of a card in them).
        private bool ReadBack(Func<IntPtr, int> call, byte[][] buffers)
        {
            bool filled = false;
            try
            {
                filled = call(link) == NativeMethods.MSR_OK;
                return filled;
            }
            catch (EntryPointNotFoundException)
            {
                return false;
            }
            finally
            {
                if (!filled)
                    Wipe(buffers);
            }
        }

        private static void Wipe(byte[][] buffers)
        {
            foreach (byte[] b in buffers)
                Array.Clear(b, 0, b.Length);
        }

        private VerifyMismatchException Mismatch(IList<TrackMismatch> mismatches, TolvexException e)
        {
            var parts = new List<string>();
            foreach (TrackMismatch m in mismatches)
                parts.Add("track " + m.Track + ": wrote " + Text.Quote(m.Expected) + ", read " +
                          (m.Read == null ? "something else" : Text.Quote(m.Read)));
            return new VerifyMismatchException(
                "verify on " + Port + ": the card read back differs: " + string.Join("; ", parts.ToArray()), mismatches)
            {
                Code = e.Code, Name = e.Name, Function = e.Function
            };
        }
    }
}
