using System;
using System.Collections.Generic;
using System.Diagnostics;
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

        /// <summary>How often a wait for a card asks the library whether the reply has begun.</summary>
        private const int PollMilliseconds = 10;

        private static Device active;

        private readonly object operation = new object();
        private readonly ManualResetEvent closing = new ManualResetEvent(false);
        private volatile bool closed;

        static Device()
        {
            // The library's link is closed before the process ends, as it asks
            // of its hosts, also when a Device was never disposed.
            AppDomain.CurrentDomain.ProcessExit += (sender, e) =>
            {
                Device d = active;
                if (d != null)
                    d.Close();
            };
        }

        private Device(string port, int baud)
        {
            Port = port;
            Baud = baud;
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

        /// <summary>Opens the link to the reader.</summary>
        /// <param name="port">"COM3" or "/dev/ttyUSB0" (a name without "/" is taken under
        /// /dev/ on Linux), "HID" for the last reader on USB HID, "HID:&lt;path&gt;" for that
        /// reader (as <see cref="List"/> names it), or "auto": the one reader among
        /// <see cref="List"/> that answers the communication test.</param>
        /// <param name="baud">The serial baud rate.</param>
        /// <param name="check">Whether the device must pass the communication test
        /// (MSR_CommTest), so that a dead or wrong device fails here rather than at the
        /// first read.</param>
        /// <returns>The open device.</returns>
        /// <exception cref="LinkBusyException">A Device is open already.</exception>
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
            lock (Library.Lock)
            {
                if (active != null)
                    throw new LinkBusyException("cannot open " + port + ": the link to " + active.Port +
                                                " is open, and the library holds one link per process; close it first");
                string name = port == "auto" ? ChooseAuto(baud) : port;
                InitLink(name, baud);
                if (check)
                    Check(name);
                active = new Device(name, baud);
                return active;
            }
        }

        private static void InitLink(string port, int baud)
        {
            lock (Library.Lock)
            {
                string function;
                int ok;
                if (port.StartsWith("HID:", StringComparison.Ordinal))
                {
                    function = "tolvex_open_hid";
                    ok = Library.Call(() => NativeMethods.tolvex_open_hid(port));
                }
                else
                {
                    function = "MSR_InitComm";
                    ok = Library.Call(() => NativeMethods.MSR_InitComm(port, (uint)baud));
                }
                if (ok == 1)
                    return;
                var buf = new byte[NativeMethods.OpenErrorSize];
                int osError = Library.Call(() => NativeMethods.tolvex_last_open_error(buf, buf.Length));
                string osMessage = Text.Utf8(buf);
                if (osMessage.Length == 0)
                    osMessage = "the library gives no detail";
                // The library's text names the port: "open /dev/ttyUSB9: No such file or directory".
                string message = osMessage.StartsWith("open ", StringComparison.Ordinal)
                                     ? "cannot " + osMessage
                                     : "cannot open " + port + ": " + osMessage;
                throw new DeviceNotFoundException(message, osError, osMessage, function);
            }
        }

        private static void Check(string port)
        {
            lock (Library.Lock)
            {
                int r = Library.Call(() => NativeMethods.MSR_CommTest());
                if (r == NativeMethods.MSR_OK)
                    return;
                Library.Call(() => NativeMethods.MSR_ExitComm());
                string what = r == -2 ? "no answer from the device on " + port : "communication test on " + port;
                throw TolvexException.FromCode(r, "MSR_CommTest", what);
            }
        }

        private static string ChooseAuto(int baud)
        {
            var answering = new List<string>();
            var looked = new List<string>();
            foreach (DeviceEntry e in Listed())
            {
                DeviceEntry p = Probe(e, baud);
                if (p.Answers == true)
                    answering.Add(p.Name);
                else
                    looked.Add(p.Name + " (" + p.Problem + ")");
            }
            if (answering.Count == 1)
                return answering[0];
            if (answering.Count > 1)
                throw new DeviceNotFoundException("several readers answer: " + string.Join(", ", answering.ToArray()) +
                                                  "; name one");
            throw new DeviceNotFoundException(
                "no reader found" + (looked.Count > 0 ? ": looked at " + string.Join(", ", looked.ToArray())
                                                      : ": no serial port or HID reader present"));
        }

        // ------------------------------------------------------------ listing

        /// <summary>The serial ports and HID readers present (tolvex_list_devices).</summary>
        /// <param name="probe">Whether to open each device in turn, ask it for the
        /// communication test, its model and firmware, and close it again (no Device may be
        /// open meanwhile).</param>
        /// <param name="baud">The baud rate of a probe.</param>
        /// <returns>Serial ports first, then HID readers.</returns>
        /// <exception cref="LinkBusyException">A probe while a Device is open.</exception>
        public static IList<DeviceEntry> List(bool probe = false, int baud = DefaultBaud)
        {
            List<DeviceEntry> entries = Listed();
            if (!probe)
                return entries.AsReadOnly();
            lock (Library.Lock)
            {
                if (active != null)
                    throw new LinkBusyException("cannot probe the devices: the link to " + active.Port + " is open");
                return entries.ConvertAll(e => Probe(e, baud)).AsReadOnly();
            }
        }

        private static DeviceEntry Probe(DeviceEntry entry, int baud)
        {
            DeviceEntry p = entry.Copy();
            p.Answers = false;
            try
            {
                InitLink(entry.Name, baud);
            }
            catch (DeviceNotFoundException e)
            {
                p.Problem = e.Message;
                return p;
            }
            try
            {
                var dev = new Device(entry.Name, baud);
                dev.CommTest();
                p.Model = dev.Model;
                p.Firmware = dev.Firmware;
                p.Answers = true;
            }
            catch (TolvexException e)
            {
                p.Problem = e.Message;
            }
            finally
            {
                Library.Call(() => NativeMethods.MSR_ExitComm());
            }
            return p;
        }

        private static List<DeviceEntry> Listed()
        {
            int capacity = 16;
            while (true)
            {
                int size = capacity * NativeMethods.DeviceInfoSize;
                IntPtr mem = Marshal.AllocHGlobal(size);
                try
                {
                    int cap = capacity;
                    int n = Library.Call(() => NativeMethods.tolvex_list_devices(mem, cap));
                    if (n < 0)
                        throw TolvexException.FromCode(n, "tolvex_list_devices", "listing the devices");
                    if (n > capacity)
                    {
                        capacity = n;
                        continue;
                    }
                    var all = new byte[n * NativeMethods.DeviceInfoSize];
                    Marshal.Copy(mem, all, 0, all.Length);
                    var entries = new List<DeviceEntry>();
                    for (int i = 0; i < n; i++)
                        entries.Add(Entry(all, i * NativeMethods.DeviceInfoSize));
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
            };
        }

        // ------------------------------------------------------------ closing

        /// <summary>Closes the link (MSR_ExitComm); a wait for a card in another thread ends
        /// first, with <see cref="CancelledException"/>. Closing twice does nothing.</summary>
        public void Close()
        {
            closing.Set();
            lock (operation)
                lock (Library.Lock)
                {
                    if (closed)
                        return;
                    closed = true;
                    Library.Call(() => NativeMethods.MSR_ExitComm());
                    if (active == this)
                        active = null;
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

        private void Call(string function, Func<int> call, string what)
        {
            int r = Library.Call(call);
            if (r != NativeMethods.MSR_OK)
                throw Error(r, function, what, false);
        }

        private TolvexException Error(int code, string function, string what, bool polling)
        {
            what = code == -2 ? "no answer from the device on " + Port : (what ?? function) + " on " + Port;
            return TolvexException.FromCode(code, function, what, polling);
        }

        private void Wait(Func<int> poll, string function, string what, TimeSpan? timeout,
                          CancellationToken token)
        {
            var clock = Stopwatch.StartNew();
            WaitHandle[] wake = { closing, token.WaitHandle };
            while (true)
            {
                int r = Library.Call(poll);
                if (r == NativeMethods.MSR_OK)
                    return;
                if (r != 0)
                    throw Error(r, function, what, true);
                if (token.IsCancellationRequested)
                {
                    ResetQuietly();
                    throw new OperationCanceledException(what + " on " + Port + ": cancelled; the device was reset",
                                                         token);
                }
                if (closing.WaitOne(0))
                {
                    ResetQuietly();
                    throw new CancelledException(what + " on " + Port + ": the link was closed; the device was reset");
                }
                if (timeout.HasValue && clock.Elapsed >= timeout.Value)
                {
                    ResetQuietly();
                    throw new NoCardException(what + " on " + Port + ": no card swiped within " +
                                              timeout.Value.TotalSeconds.ToString("0.###",
                                                  System.Globalization.CultureInfo.InvariantCulture) + " s");
                }
                WaitHandle.WaitAny(wake, PollMilliseconds);
            }
        }

        private void ResetQuietly()
        {
            Library.Call(() => NativeMethods.MSR_Reset());
        }

        private static void CheckTimeout(TimeSpan? timeout)
        {
            if (timeout.HasValue && timeout.Value < TimeSpan.Zero)
                throw new ArgumentOutOfRangeException("timeout", timeout, "a time to wait, or null to wait for the card");
        }

        private void Status(string what, TimeSpan? timeout, CancellationToken token)
        {
            Wait(() => NativeMethods.MSR_Get_Write_Erase_Status(), "MSR_Get_Write_Erase_Status", what, timeout, token);
        }

        // ------------------------------------------------------------ reading

        /// <summary>Waits for a swipe and returns the three track texts (MSR_Read).</summary>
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
            CheckTimeout(timeout);
            return Run(() =>
            {
                token.ThrowIfCancellationRequested();
                Call("MSR_Read", () => NativeMethods.MSR_Read(), "card read");
                var b1 = new byte[NativeMethods.TrackTextSize];
                var b2 = new byte[NativeMethods.TrackTextSize];
                var b3 = new byte[NativeMethods.TrackTextSize];
                Wait(() => NativeMethods.MSR_Get_Read_Data(b1, b2, b3), "MSR_Get_Read_Data", "card read", timeout,
                     token);
                return Card.FromBuffers(b1, b2, b3, false);
            });
        }

        /// <summary>Waits for a swipe and returns each track's raw bytes, in read order
        /// (MSR_Raw_Read).</summary>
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
            CheckTimeout(timeout);
            return Run(() =>
            {
                token.ThrowIfCancellationRequested();
                Call("MSR_Raw_Read", () => NativeMethods.MSR_Raw_Read(), "raw card read");
                var b1 = new byte[NativeMethods.RawTrackSize];
                var b2 = new byte[NativeMethods.RawTrackSize];
                var b3 = new byte[NativeMethods.RawTrackSize];
                Wait(() => NativeMethods.MSR_Get_RawRead_Data(b1, b2, b3), "MSR_Get_RawRead_Data", "raw card read",
                     timeout, token);
                return RawCard.FromBuffers(b1, b2, b3);
            });
        }

        // ------------------------------------------------------------ writing

        /// <summary>Writes track texts (MSR_Write) and waits for the device's status.</summary>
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
                token.ThrowIfCancellationRequested();
                Call("MSR_Write", () => NativeMethods.MSR_Write(data[0], data[1], data[2]), "card write");
                Status("card write", timeout, token);
                if (!verify)
                    return null;
                Card card = ReadCore(timeout, token);
                TrackFormat[] iso = TrackFormat.Iso;
                var mismatches = new List<TrackMismatch>();
                for (int i = 0; i < 3; i++)
                    if (texts[i].Length > 0 && iso[i].StripSentinels(texts[i]) != iso[i].StripSentinels(card.Tracks[i]))
                        mismatches.Add(new TrackMismatch(i + 1, texts[i], card.Tracks[i]));
                if (mismatches.Count > 0)
                    throw Mismatch(mismatches);
                return card;
            });
        }

        /// <summary>Writes raw track bytes in read order, e.g. those of <see cref="ReadRaw"/>
        /// (MSR_Raw_Write). The bits are reversed into the order the library's raw write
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
                token.ThrowIfCancellationRequested();
                Call("MSR_Raw_Write", () => NativeMethods.MSR_Raw_Write(bufs[0], bufs[1], bufs[2]), "raw card write");
                Status("raw card write", timeout, token);
                if (!verify)
                    return null;
                RawCard back = ReadRawCore(timeout, token);
                var mismatches = new List<TrackMismatch>();
                for (int i = 0; i < 3; i++)
                {
                    byte[] want = raw.TrackRef(i), got = back.TrackRef(i);
                    if (want.Length > 0 && !SameTrimmed(want, got))
                        mismatches.Add(new TrackMismatch(i + 1, want.Clone(), got.Clone()));
                }
                if (mismatches.Count > 0)
                    throw Mismatch(mismatches);
                return back;
            });
        }

        private static bool SameTrimmed(byte[] a, byte[] b)
        {
            int n = a.Length, m = b.Length;
            while (n > 0 && a[n - 1] == 0)
                n--;
            while (m > 0 && b[m - 1] == 0)
                m--;
            if (n != m)
                return false;
            for (int i = 0; i < n; i++)
                if (a[i] != b[i])
                    return false;
            return true;
        }

        private VerifyMismatchException Mismatch(IList<TrackMismatch> mismatches)
        {
            var parts = new List<string>();
            foreach (TrackMismatch m in mismatches)
                parts.Add("track " + m.Track + ": wrote " + Text.Quote(m.Expected) + ", read " + Text.Quote(m.Read));
            return new VerifyMismatchException(
                "verify on " + Port + ": the card read back differs: " + string.Join("; ", parts.ToArray()), mismatches);
        }

        /// <summary>Erases the given tracks (1, 2, 3; all three when none is given) and waits
        /// for the device's status (MSR_Erase).</summary>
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
                token.ThrowIfCancellationRequested();
                Call("MSR_Erase", () => NativeMethods.MSR_Erase(mask), "erase");
                Status("erase", timeout, token);
                if (!verify)
                    return;
                Card card = ReadCore(timeout, token);
                var mismatches = new List<TrackMismatch>();
                for (int t = 1; t <= 3; t++)
                    if ((mask & (1 << (t - 1))) != 0 && card.Tracks[t - 1].Length > 0)
                        mismatches.Add(new TrackMismatch(t, "", card.Tracks[t - 1]));
                if (mismatches.Count > 0)
                    throw Mismatch(mismatches);
            });
        }

        // ------------------------------------------------------------ settings

        /// <summary>The coercivity the device writes with (MSR_Get_CoStatus); set to High or
        /// Low (MSR_Set_HiCo, MSR_Set_LoCo).</summary>
        /// <exception cref="ArgumentException">Setting Unknown.</exception>
        public Coercivity Coercivity
        {
            get
            {
                return Run(() =>
                {
                    byte status = 0;
                    Call("MSR_Get_CoStatus", () => NativeMethods.MSR_Get_CoStatus(out status), "coercivity status");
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
                        Call("MSR_Set_HiCo", () => NativeMethods.MSR_Set_HiCo(), "setting high coercivity");
                    else
                        Call("MSR_Set_LoCo", () => NativeMethods.MSR_Set_LoCo(), "setting low coercivity");
                });
            }
        }

        /// <summary>The leading zeros of tracks 1 and 3, and of track 2
        /// (MSR_Check_Leading_Zero, MSR_Set_Leading_Zero); each 0 to 255.</summary>
        /// <exception cref="ArgumentOutOfRangeException">Setting a value outside 0 to 255.</exception>
        public LeadingZeros LeadingZeros
        {
            get
            {
                return Run(() =>
                {
                    int a = 0, b = 0;
                    Call("MSR_Check_Leading_Zero", () => NativeMethods.MSR_Check_Leading_Zero(out a, out b),
                         "leading zero query");
                    return new LeadingZeros(a, b);
                });
            }
            set
            {
                int a = Byte(value.Tracks1And3, "Tracks1And3"), b = Byte(value.Track2, "Track2");
                Run(() => Call("MSR_Set_Leading_Zero", () => NativeMethods.MSR_Set_Leading_Zero(a, b),
                               "setting the leading zeros"));
            }
        }

        /// <summary>The firmware version text (MSR_Get_Firmware_Version).</summary>
        public string Firmware
        {
            get
            {
                return Run(() =>
                {
                    var buf = new byte[NativeMethods.FirmwareBufferSize];
                    Call("MSR_Get_Firmware_Version", () => NativeMethods.MSR_Get_Firmware_Version(buf),
                         "firmware version query");
                    int n = 8;
                    while (n > 0 && buf[n - 1] == 0)
                        n--;
                    return Text.FromBytes(buf, 0, n);
                });
            }
        }

        /// <summary>The device model character (MSR_Get_Device_Model), as a string.</summary>
        public string Model
        {
            get
            {
                return Run(() =>
                {
                    byte m = 0;
                    Call("MSR_Get_Device_Model", () => NativeMethods.MSR_Get_Device_Model(out m), "device model query");
                    return ((char)m).ToString();
                });
            }
        }

        /// <summary>Sends the bits-per-inch selection byte (MSR_Select_BPI).</summary>
        /// <param name="bpi">0 to 255.</param>
        public void SelectBpi(int bpi)
        {
            int v = Byte(bpi, "bpi");
            Run(() => Call("MSR_Select_BPI", () => NativeMethods.MSR_Select_BPI(v), "bits per inch selection"));
        }

        /// <summary>Sets the bits per character of the three tracks (MSR_Set_BPC).</summary>
        /// <param name="track1">Track 1's, 0 to 255.</param>
        /// <param name="track2">Track 2's, 0 to 255.</param>
        /// <param name="track3">Track 3's, 0 to 255.</param>
        public void SetBpc(int track1, int track2, int track3)
        {
            int a = Byte(track1, "track1"), b = Byte(track2, "track2"), c = Byte(track3, "track3");
            Run(() => Call("MSR_Set_BPC", () => NativeMethods.MSR_Set_BPC(a, b, c), "bits per character setting"));
        }

        /// <summary>The communication test (MSR_CommTest); throws when the device fails it.</summary>
        public void CommTest()
        {
            Run(() => Call("MSR_CommTest", () => NativeMethods.MSR_CommTest(), "communication test"));
        }

        /// <summary>The device's RAM test (MSR_Ram_Test).</summary>
        public void RamTest()
        {
            Run(() => Call("MSR_Ram_Test", () => NativeMethods.MSR_Ram_Test(), "RAM test"));
        }

        /// <summary>Starts the device's sensor test (MSR_Sensor_Test).</summary>
        public void SensorTest()
        {
            Run(() => Call("MSR_Sensor_Test", () => NativeMethods.MSR_Sensor_Test(), "sensor test"));
        }

        /// <summary>Resets the device (MSR_Reset); it stops waiting for a card.</summary>
        public void Reset()
        {
            Run(() => Call("MSR_Reset", () => NativeMethods.MSR_Reset(), "reset"));
        }

        /// <summary>Sets the LEDs.</summary>
        /// <param name="which">All off, all on, or one colour on.</param>
        public void SetLeds(Leds which)
        {
            Func<int> fn;
            switch (which)
            {
            case Tolvex.Leds.Off: fn = NativeMethods.MSR_All_LED_Off; break;
            case Tolvex.Leds.On: fn = NativeMethods.MSR_All_LED_On; break;
            case Tolvex.Leds.Green: fn = NativeMethods.MSR_Green_LED_On; break;
            case Tolvex.Leds.Yellow: fn = NativeMethods.MSR_Yellow_LED_On; break;
            case Tolvex.Leds.Red: fn = NativeMethods.MSR_Red_LED_On; break;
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
