// An open link to the reader: opening, reopening, tracing and closing.
using System;
using System.Collections.Generic;
using System.Threading;

namespace Tolvex
{
    /// <summary>
    /// An open link to the reader/writer, made by <see cref="Open"/>. The library holds one
    /// link per process, so one Device is open at a time.
    /// <para>Card operations wait for a swipe: a timeout of null waits until a card comes
    /// (or the token is cancelled, or the device is closed). When the wait ends without a
    /// card the device is reset, so that it no longer waits for a card either.</para>
    /// <para>Methods may be called from any thread; each runs alone on the link (a second
    /// thread waits for the first to finish), because a command sent while another thread
    /// waits for a card would drop that card's reply.</para>
    /// </summary>
    public sealed partial class Device : IDisposable
    {
        /// <summary>The baud rate <see cref="Open"/> uses unless told: 9600.</summary>
        public const int DefaultBaud = 9600;

        private const int VerifyMismatchCode = -22; // TOLVEX_VERIFY_MISMATCH
        private const int CancelledCode = -21;      // TOLVEX_CANCELLED
        private const int OpenFailedCode = -26;     // TOLVEX_OPEN_FAILED
        private const int ArgumentCode = -3;        // MSR_ERR_ARGUMENT

        // The Devices open now: each is closed before the process ends, as the
        // library asks of its hosts, also when it was never disposed.
        private static readonly HashSet<Device> open = new HashSet<Device>();

        private readonly object operation = new object();
        private readonly object handleLock = new object(); // the handle against a close meanwhile
        private IntPtr link;
        private volatile bool closed;

        static Device()
        {
            AppDomain.CurrentDomain.ProcessExit += (sender, e) =>
            {
                Device[] left;
                lock (open)
                    left = new List<Device>(open).ToArray();
                foreach (Device d in left)
                    d.Close();
            };
        }

        private Device(IntPtr link, string port, int baud)
        {
            this.link = link;
            Port = port;
            Baud = baud;
            lock (open)
                open.Add(this);
            lock (Library.Lock)
                if (Library.TracePath != null || Library.TraceCallback != null)
                    ApplyTrace(link);
        }

        // Sets the package's trace (Library.Trace, Library.TraceFile) on every open Device.
        internal static void ApplyTraceToAll()
        {
            Device[] all;
            lock (open)
                all = new List<Device>(open).ToArray();
            foreach (Device d in all)
                lock (d.handleLock)
                    if (d.link != IntPtr.Zero)
                        ApplyTrace(d.link);
        }

        private static void ApplyTrace(IntPtr l)
        {
            string path = Library.TracePath;
            NativeMethods.TraceFn fn = Library.TraceCallback;
            int flags = Library.TraceFlags;
            if (path == null)
            {
                Library.Link(() => NativeMethods.tolvex_link_trace_callback(l, fn, IntPtr.Zero, fn == null ? 0 : flags));
                return;
            }
            int r = Library.Link(() => NativeMethods.tolvex_link_trace_file(l, path, flags));
            if (r != NativeMethods.MSR_OK)
                throw new TolvexException("cannot trace into " + path, r, null, "tolvex_link_trace_file");
        }

        /// <summary>The port the link is open on, as opened ("auto" resolved).</summary>
        public string Port { get; private set; }

        /// <summary>The baud rate of a serial link.</summary>
        public int Baud { get; private set; }

        /// <summary>Whether the link has been closed.</summary>
        public bool IsClosed
        {
            get { return closed; }
        }

        // ------------------------------------------------------------ opening

        /// <summary>Opens a link to the reader. Each Device is a link of its own: several may
        /// be open at once, on several readers, and used from several threads.</summary>
        /// <param name="port">"COM3" or "/dev/ttyUSB0" (a name without "/" is taken under
        /// /dev/ on Linux), "HID" for the last reader on USB HID, "HID:&lt;path&gt;" for that
        /// reader (as <see cref="List"/> names it), a stable id (<see cref="DeviceEntry.Id"/>),
        /// or "auto": the one reader among <see cref="List"/> that answers the communication
        /// test.</param>
        /// <param name="baud">The serial baud rate.</param>
        /// <param name="check">Whether the device must pass the communication test, so that
        /// a dead or wrong device fails here rather than at the first read.</param>
        /// <returns>The open device.</returns>
        /// <exception cref="LinkBusyException">The reader is open in another Device or
        /// program.</exception>
        /// <exception cref="DeviceNotFoundException">The port cannot be opened, or "auto"
        /// finds no single reader.</exception>
        /// <exception cref="NoAnswerException">The device does not answer the test.</exception>
        /// <exception cref="ProtocolException">The device answers the test wrongly.</exception>
        public static Device Open(string port = "auto", int baud = DefaultBaud, bool check = true)
        {
            if (string.IsNullOrEmpty(port))
                throw new ArgumentException("a name such as \"COM3\", \"/dev/ttyUSB0\", \"HID\" or \"auto\"", "port");
            if (baud <= 0)
                throw new ArgumentOutOfRangeException("baud", baud, "a positive baud rate");
            var error = new byte[NativeMethods.OpenErrorSize];
            IntPtr handle = IntPtr.Zero;
            string function = check ? "tolvex_open" : "tolvex_open_unchecked";
            int r = Library.Link(() => check
                                           ? NativeMethods.tolvex_open(port, (uint)baud, out handle, error, error.Length)
                                           : NativeMethods.tolvex_open_unchecked(port, (uint)baud, out handle, error,
                                                                                 error.Length));
            if (r != NativeMethods.MSR_OK)
                throw OpenError(r, function, port, Text.Utf8(error));
            var name = new byte[NativeMethods.NameSize];
            Library.Link(() => NativeMethods.tolvex_link_device(handle, name, name.Length));
            return new Device(handle, Text.Utf8(name), baud);
        }

        // The exception for a failed open, in the library's words: "cannot open
        // /dev/ttyUSB9: No such file or directory", "no answer from the device on ...",
        // "several devices answer (...): choose one".
        private static TolvexException OpenError(int code, string function, string port, string reason)
        {
            TolvexException e = TolvexException.FromCode(code, function, "cannot open " + port);
            string message = reason.StartsWith("open ", StringComparison.Ordinal) ? "cannot " + reason
                             : code == OpenFailedCode || code == ArgumentCode || reason.Length == 0
                                 ? "cannot open " + port + ": " + (reason.Length > 0 ? reason : ResultWords.Text(code, false))
                                 : reason;
            // The device opened, but failed the communication test.
            if (code == -2)
                return new NoAnswerException(message, e.Code, e.Name, function);
            if (code >= 1 && code <= 3)
                return new ProtocolException(message, e.Code, e.Name, function);
            if (e is LinkBusyException)
                return new LinkBusyException(message) { Code = e.Code, Name = e.Name, Function = function };
            var buf = new byte[NativeMethods.OpenErrorSize];
            int osError = Library.Link(() => NativeMethods.tolvex_last_open_error(buf, buf.Length));
            return new DeviceNotFoundException(message, osError, reason, function) { Code = e.Code, Name = e.Name };
        }

        /// <summary>Goes back to this Device's reader after it left (tolvex_reopen): waits
        /// for the device with the stable id it had when opened to be listed again, on
        /// whatever node it now has, and opens it there with the communication test. A
        /// reader that never left is reopened all the same. The reader starts again from its
        /// own settings: set the coercivity, density, bits per character and leading zeros
        /// again.</summary>
        /// <param name="timeout">How long to wait for the reader; null waits until it comes,
        /// zero looks once.</param>
        /// <param name="cancellationToken">Cancelling ends the wait with
        /// OperationCanceledException.</param>
        /// <exception cref="DeviceNotFoundException">The reader was not back and answering
        /// in time, or its device has no lasting id; Reopen may be called again.</exception>
        public void Reopen(TimeSpan? timeout = null, CancellationToken cancellationToken = default(CancellationToken))
        {
            CheckTimeout(timeout);
            Run(() =>
            {
                int r = Wait(l => NativeMethods.tolvex_reopen(l, TimeoutMs(timeout)), cancellationToken);
                CheckWait(r, "tolvex_reopen", "reopening the link", cancellationToken);
                var name = new byte[NativeMethods.NameSize];
                Library.Link(() => NativeMethods.tolvex_link_device(link, name, name.Length));
                string now = Text.Utf8(name);
                if (now.Length > 0)
                    Port = now;
            });
        }

        // ------------------------------------------------------------ closing

        /// <summary>Closes the link; a wait for a card in another thread ends first, with
        /// <see cref="CancelledException"/>. Closing twice does nothing.</summary>
        public void Close()
        {
            Cancel();
            closed = true;
            lock (operation)
                lock (handleLock)
                {
                    if (link == IntPtr.Zero)
                        return;
                    IntPtr l = link;
                    link = IntPtr.Zero;
                    Library.Link(() => { NativeMethods.tolvex_close(l); return 0; });
                    lock (open)
                        open.Remove(this);
                }
        }

        /// <summary>Closes the link, as <see cref="Close"/>.</summary>
        public void Dispose()
        {
            Close();
        }

        /// <summary>"Device(/dev/ttyUSB0)", with " closed" once closed.</summary>
        /// <returns>The text.</returns>
        public override string ToString()
        {
            return "Device(" + Port + (closed ? " closed" : "") + ")";
        }

        // Ends the wait in progress on the link, from any thread (never waits).
        private void Cancel()
        {
            lock (handleLock)
                if (link != IntPtr.Zero)
                {
                    IntPtr l = link;
                    Library.Link(() => { NativeMethods.tolvex_cancel(l); return 0; });
                }
        }
    }
}
