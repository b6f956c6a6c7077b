using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Tolvex
{
    /// <summary>The coercivity the device writes with.</summary>
    public enum Coercivity
    {
        /// <summary>An answer the binding does not know.</summary>
        Unknown = 0,
        /// <summary>High coercivity ("H").</summary>
        High,
        /// <summary>Low coercivity ("L").</summary>
        Low,
    }

    /// <summary>The device's LEDs, for <see cref="Device.SetLeds"/>.</summary>
    public enum Leds
    {
        /// <summary>All off.</summary>
        Off,
        /// <summary>All on.</summary>
        On,
        /// <summary>The green one on.</summary>
        Green,
        /// <summary>The yellow one on.</summary>
        Yellow,
        /// <summary>The red one on.</summary>
        Red,
    }

    /// <summary>The leading zeros the device writes before the data.</summary>
    public struct LeadingZeros : IEquatable<LeadingZeros>
    {
        /// <summary>The leading zeros of both settings, each 0 to 255.</summary>
        /// <param name="tracks1And3">Of tracks 1 and 3.</param>
        /// <param name="track2">Of track 2.</param>
        public LeadingZeros(int tracks1And3, int track2) : this()
        {
            Tracks1And3 = tracks1And3;
            Track2 = track2;
        }

        /// <summary>The leading zeros of tracks 1 and 3.</summary>
        public int Tracks1And3 { get; private set; }

        /// <summary>The leading zeros of track 2.</summary>
        public int Track2 { get; private set; }

        /// <summary>Whether both settings are equal.</summary>
        /// <param name="other">The other value.</param>
        /// <returns>True when equal.</returns>
        public bool Equals(LeadingZeros other)
        {
            return Tracks1And3 == other.Tracks1And3 && Track2 == other.Track2;
        }

        /// <summary>Whether <paramref name="obj"/> is equal leading zeros.</summary>
        /// <param name="obj">Any object.</param>
        /// <returns>True when equal.</returns>
        public override bool Equals(object obj)
        {
            return obj is LeadingZeros && Equals((LeadingZeros)obj);
        }

        /// <summary>A hash of both settings.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode()
        {
            return Tracks1And3 * 256 + Track2;
        }

        /// <summary>"tracks 1 and 3 61, track 2 22".</summary>
        /// <returns>The text.</returns>
        public override string ToString()
        {
            return "tracks 1 and 3 " + Tracks1And3 + ", track 2 " + Track2;
        }
    }

    /// <summary>The kind of a listed device.</summary>
    public enum DeviceKind
    {
        /// <summary>A serial port.</summary>
        Serial = 1,
        /// <summary>A card reader on USB HID.</summary>
        Hid = 2,
    }

    /// <summary>One reader or serial port found by <see cref="Device.List"/>.</summary>
    public sealed class DeviceEntry
    {
        internal DeviceEntry() { }

        /// <summary>A serial port or a HID reader.</summary>
        public DeviceKind Kind { get; internal set; }

        /// <summary>What to pass to <see cref="Device.Open"/>: "COM3", "/dev/ttyUSB0" or "HID:&lt;path&gt;".</summary>
        public string Name { get; internal set; }

        /// <summary>The device path: "\\.\COM3", "/dev/ttyUSB0", "/dev/hidraw2".</summary>
        public string Path { get; internal set; }

        /// <summary>A friendly name or the product string; "" when not known.</summary>
        public string Description { get; internal set; }

        /// <summary>The Windows hardware id, or the /dev/serial/by-id name; "" when not known.</summary>
        public string HardwareId { get; internal set; }

        /// <summary>The USB serial number; "" when not known.</summary>
        public string SerialNumber { get; internal set; }

        /// <summary>A name that stays the reader's when the system lists the devices in
        /// another order ("hid-sn:A1B2C3", a /dev/serial/by-id path); <see cref="Device.Open"/>
        /// takes it.</summary>
        public string Id { get; internal set; }

        /// <summary>The USB vendor id, null when not known.</summary>
        public int? VendorId { get; internal set; }

        /// <summary>The USB product id, null when not known.</summary>
        public int? ProductId { get; internal set; }

        /// <summary>After a probe: whether the device passed the communication test; null
        /// without a probe.</summary>
        public bool? Answers { get; internal set; }

        /// <summary>After a probe that answered: the device model; else null.</summary>
        public string Model { get; internal set; }

        /// <summary>After a probe that answered: the firmware version; else null.</summary>
        public string Firmware { get; internal set; }

        /// <summary>After a probe that failed: why; else null.</summary>
        public string Problem { get; internal set; }

        internal DeviceEntry Copy()
        {
            return (DeviceEntry)MemberwiseClone();
        }

        /// <summary>The name and the description.</summary>
        /// <returns>The text.</returns>
        public override string ToString()
        {
            return Description.Length > 0 ? Name + " (" + Description + ")" : Name;
        }
    }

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
    public sealed class Device : IDisposable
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

        // ------------------------------------------------------------ listing

        /// <summary>The serial ports and HID readers present (tolvex_list_device_entries).</summary>
        /// <param name="probe">Whether the library is to probe each device (tolvex_probe:
        /// opened, asked for the communication test, its model and firmware, and closed
        /// again). A reader a Device holds is left alone; its problem says so.</param>
        /// <param name="baud">The baud rate of a probe.</param>
        /// <returns>Serial ports first, then HID readers.</returns>
        public static IList<DeviceEntry> List(bool probe = false, int baud = DefaultBaud)
        {
            List<DeviceEntry> entries = Listed();
            if (!probe)
                return entries.AsReadOnly();
            return entries.ConvertAll(e => Probe(e, baud)).AsReadOnly();
        }

        private static DeviceEntry Probe(DeviceEntry entry, int baud)
        {
            DeviceEntry p = entry.Copy();
            IntPtr mem = Marshal.AllocHGlobal(NativeMethods.ProbeInfoSize);
            try
            {
                Library.Link(() => NativeMethods.tolvex_probe(entry.Name, (uint)baud, mem));
                var b = new byte[NativeMethods.ProbeInfoSize];
                Marshal.Copy(mem, b, 0, b.Length);
                p.Answers = BitConverter.ToInt32(b, 0) == 1;
                if (p.Answers == true)
                {
                    p.Model = Text.FromNul(b, 8, 2);
                    p.Firmware = Text.FromNul(b, 10, NativeMethods.FirmwareBufferSize);
                }
                else
                {
                    p.Problem = Text.FromNul(b, 10 + NativeMethods.FirmwareBufferSize, NativeMethods.NameSize);
                }
            }
            finally
            {
                Marshal.FreeHGlobal(mem);
            }
            return p;
        }

        private static List<DeviceEntry> Listed()
        {
            int capacity = 16;
            while (true)
            {
                int size = capacity * NativeMethods.DeviceEntrySize;
                IntPtr mem = Marshal.AllocHGlobal(size);
                try
                {
                    int cap = capacity;
                    int n = Library.Link(() => NativeMethods.tolvex_list_device_entries(mem, cap));
                    if (n < 0)
                        throw TolvexException.FromCode(n, "tolvex_list_device_entries", "listing the devices");
                    if (n > capacity)
                    {
                        capacity = n;
                        continue;
                    }
                    var all = new byte[n * NativeMethods.DeviceEntrySize];
                    Marshal.Copy(mem, all, 0, all.Length);
                    var entries = new List<DeviceEntry>();
                    for (int i = 0; i < n; i++)
                        entries.Add(Entry(all, i * NativeMethods.DeviceEntrySize));
                    return entries;
                }
                finally
                {
                    Marshal.FreeHGlobal(mem);
                }
            }
        }

        internal static DeviceEntry Entry(byte[] b, int at)
        {
            Func<int, int> int32 = o => BitConverter.ToInt32(b, at + o);
            Func<int, string> str = i =>
            {
                int start = at + 12 + i * NativeMethods.NameSize;
                int n = 0;
                while (n < NativeMethods.NameSize && b[start + n] != 0)
                    n++;
                return Encoding.UTF8.GetString(b, start, n);
            };
            return new DeviceEntry
            {
                Kind = int32(0) == NativeMethods.DeviceHid ? DeviceKind.Hid : DeviceKind.Serial,
                VendorId = int32(4) < 0 ? (int?)null : int32(4),
                ProductId = int32(8) < 0 ? (int?)null : int32(8),
                Name = str(0),
                Path = str(1),
                Description = str(2),
                HardwareId = str(3),
                SerialNumber = str(4),
                Id = str(5),
            };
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

        // One of the library's waits for a card; cancelling the token cancels it (the
        // library resets the device) and ends it with OperationCanceledException.
        private int Wait(Func<IntPtr, int> wait, CancellationToken token)
        {
            token.ThrowIfCancellationRequested();
            IntPtr l = link;
            using (token.Register(Cancel))
                return Library.Link(() => wait(l));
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
            return Run(() =>
            {
                int r;
                try
                {
                    r = Wait(l => NativeMethods.tolvex_write(l, data[0], data[1], data[2], TimeoutMs(timeout),
                                                             verify ? 1 : 0),
                             token);
                }
                finally
                {
                    Wipe(data);
                }
                Card card = verify ? TextReadBack() : null;
                Verified(r, "tolvex_write", "card write", texts, card == null ? null : card.Tracks.ToArray(), token);
                return card;
            });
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
            return Run(() =>
            {
                int r;
                try
                {
                    r = Wait(l => NativeMethods.tolvex_write_raw(l, bufs[0], bufs[1], bufs[2], TimeoutMs(timeout),
                                                                 verify ? 1 : 0),
                             token);
                }
                finally
                {
                    Wipe(bufs);
                }
                RawCard back = verify ? RawReadBack() : null;
                var expected = new object[] { raw.TrackRef(0).Clone(), raw.TrackRef(1).Clone(), raw.TrackRef(2).Clone() };
                Verified(r, "tolvex_write_raw", "raw card write", expected,
                         back == null ? null : new object[] { back.TrackRef(0).Clone(), back.TrackRef(1).Clone(),
                                                              back.TrackRef(2).Clone() },
                         token);
                return back;
            });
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
            Run(() =>
            {
                int r = Wait(l => NativeMethods.tolvex_erase(l, mask, TimeoutMs(timeout), verify ? 1 : 0), token);
                Card card = verify ? TextReadBack() : null;
                Verified(r, "tolvex_erase", "erase", new object[] { "", "", "" },
                         card == null ? null : card.Tracks.ToArray(), token);
            });
        }

        // ------------------------------------------------------------ settings

        /// <summary>The coercivity the device writes with (tolvex_get_co_status); set to High or
        /// Low (tolvex_set_hico, tolvex_set_loco).</summary>
        /// <exception cref="ArgumentException">Setting Unknown.</exception>
        public Coercivity Coercivity
        {
            get
            {
                return Run(() =>
                {
                    byte status = 0;
                    Call("tolvex_get_co_status", l => NativeMethods.tolvex_get_co_status(l, out status), "coercivity status");
                    return status == 'H' ? Coercivity.High : status == 'L' ? Coercivity.Low : Coercivity.Unknown;
                });
            }
            set
            {
                if (value != Coercivity.High && value != Coercivity.Low)
                    throw new ArgumentException("coercivity: High or Low", "value");
                Run(() =>
                {
                    if (value == Coercivity.High)
                        Call("tolvex_set_hico", NativeMethods.tolvex_set_hico, "setting high coercivity");
                    else
                        Call("tolvex_set_loco", NativeMethods.tolvex_set_loco, "setting low coercivity");
                });
            }
        }

        /// <summary>The leading zeros of tracks 1 and 3, and of track 2
        /// (tolvex_check_leading_zero, tolvex_set_leading_zero); each 0 to 255.</summary>
        /// <exception cref="ArgumentOutOfRangeException">Setting a value outside 0 to 255.</exception>
        public LeadingZeros LeadingZeros
        {
            get
            {
                return Run(() =>
                {
                    int a = 0, b = 0;
                    Call("tolvex_check_leading_zero", l => NativeMethods.tolvex_check_leading_zero(l, out a, out b),
                         "leading zero query");
                    return new LeadingZeros(a, b);
                });
            }
            set
            {
                int a = Byte(value.Tracks1And3, "Tracks1And3"), b = Byte(value.Track2, "Track2");
                Run(() => Call("tolvex_set_leading_zero", l => NativeMethods.tolvex_set_leading_zero(l, a, b),
                               "setting the leading zeros"));
            }
        }

        /// <summary>The firmware version text (tolvex_get_firmware_version).</summary>
        public string Firmware
        {
            get
            {
                return Run(() =>
                {
                    var buf = new byte[NativeMethods.FirmwareBufferSize];
                    Call("tolvex_get_firmware_version", l => NativeMethods.tolvex_get_firmware_version(l, buf),
                         "firmware version query");
                    int n = 8;
                    while (n > 0 && buf[n - 1] == 0)
                        n--;
                    return Text.FromBytes(buf, 0, n);
                });
            }
        }

        /// <summary>The device model character (tolvex_get_device_model), as a string.</summary>
        public string Model
        {
            get
            {
                return Run(() =>
                {
                    byte m = 0;
                    Call("tolvex_get_device_model", l => NativeMethods.tolvex_get_device_model(l, out m), "device model query");
                    return ((char)m).ToString();
                });
            }
        }

        /// <summary>Sends the bits-per-inch selection byte (tolvex_select_bpi).</summary>
        /// <param name="bpi">0 to 255.</param>
        public void SelectBpi(int bpi)
        {
            int v = Byte(bpi, "bpi");
            Run(() => Call("tolvex_select_bpi", l => NativeMethods.tolvex_select_bpi(l, v), "bits per inch selection"));
        }

        /// <summary>Sets the bits per character of the three tracks (tolvex_set_bpc).</summary>
        /// <param name="track1">Track 1's, 0 to 255.</param>
        /// <param name="track2">Track 2's, 0 to 255.</param>
        /// <param name="track3">Track 3's, 0 to 255.</param>
        public void SetBpc(int track1, int track2, int track3)
        {
            int a = Byte(track1, "track1"), b = Byte(track2, "track2"), c = Byte(track3, "track3");
            Run(() => Call("tolvex_set_bpc", l => NativeMethods.tolvex_set_bpc(l, a, b, c), "bits per character setting"));
        }

        /// <summary>The communication test (tolvex_comm_test); throws when the device fails it.</summary>
        public void CommTest()
        {
            Run(() => Call("tolvex_comm_test", NativeMethods.tolvex_comm_test, "communication test"));
        }

        /// <summary>The device's RAM test (tolvex_ram_test).</summary>
        public void RamTest()
        {
            Run(() => Call("tolvex_ram_test", NativeMethods.tolvex_ram_test, "RAM test"));
        }

        /// <summary>Starts the device's sensor test (tolvex_sensor_test).</summary>
        public void SensorTest()
        {
            Run(() => Call("tolvex_sensor_test", NativeMethods.tolvex_sensor_test, "sensor test"));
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

        /// <summary>Resets the device (tolvex_reset); it stops waiting for a card.</summary>
        public void Reset()
        {
            Run(() => Call("tolvex_reset", NativeMethods.tolvex_reset, "reset"));
        }

        /// <summary>Sets the LEDs.</summary>
        /// <param name="which">All off, all on, or one colour on.</param>
        public void SetLeds(Leds which)
        {
            Func<IntPtr, int> fn;
            switch (which)
            {
            case Tolvex.Leds.Off: fn = NativeMethods.tolvex_all_led_off; break;
            case Tolvex.Leds.On: fn = NativeMethods.tolvex_all_led_on; break;
            case Tolvex.Leds.Green: fn = NativeMethods.tolvex_green_led_on; break;
            case Tolvex.Leds.Yellow: fn = NativeMethods.tolvex_yellow_led_on; break;
            case Tolvex.Leds.Red: fn = NativeMethods.tolvex_red_led_on; break;
            default: throw new ArgumentOutOfRangeException("which", which, "off, on, green, yellow or red");
            }
            Run(() => Call(fn.Method.Name, fn, "LED command"));
        }

        private static int Byte(int v, string what)
        {
            if (v < 0 || v > 255)
                throw new ArgumentOutOfRangeException(what, v, "a value 0 to 255");
            return v;
        }
    }
}
