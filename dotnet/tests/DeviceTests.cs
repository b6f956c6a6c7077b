// The binding against the emulator on a pseudo-terminal, through the real library.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Tolvex.Tests
{
    internal static class DeviceTests
    {
        private static readonly string[] Sample = Emulator.Sample;
        private static readonly TimeSpan Five = TimeSpan.FromSeconds(5);

        [DllImport("tolvex", CallingConvention = CallingConvention.StdCall)]
        private static extern int tolvex_poll_read(IntPtr link, byte[] t1, byte[] t2, byte[] t3);

        [DllImport("tolvex", CallingConvention = CallingConvention.StdCall)]
        private static extern int tolvex_read(IntPtr link, int timeoutMs, byte[] t1, byte[] t2, byte[] t3);

        private static IntPtr LinkOf(Device dev)
        {
            var field = typeof(Device).GetField("link", BindingFlags.NonPublic | BindingFlags.Instance);
            return (IntPtr)field.GetValue(dev);
        }

        // What a poll of the read reply on the Device's link gives now: 0 while nothing has come.
        private static int PendingReadReply(Device dev)
        {
            return tolvex_poll_read(LinkOf(dev), new byte[122], new byte[122], new byte[122]);
        }

        private static Device Open()
        {
            return Device.Open(Emulator.Port);
        }

        private static string[] Blanked(string[] tracks)
        {
            return tracks.Select(t => t ?? "").ToArray();
        }

        private static byte[] TrimZeros(byte[] b)
        {
            int n = b.Length;
            while (n > 0 && b[n - 1] == 0)
                n--;
            return b.Take(n).ToArray();
        }

        public static void Register()
        {
            foreach (var tracks in new[]
                     {
                         Sample,
                         new[] { null, ";1234567890=2512?", null },
                         new[] { "%B5555^X/Y^^^?", null, ";9=?" },
                         new string[] { null, null, null },
                     })
            {
                string[] t = tracks;
                Runner.Add("read gives the texts and raw read the bits: " + string.Join("|", Blanked(t)), () =>
                {
                    Emulator.Load(t);
                    string[] expected = Blanked(t);
                    using (Device dev = Open())
                    {
                        Card card = dev.Read(Five);
                        RawCard raw = dev.ReadRaw(Five);
                        Assert.Seq(expected, card.Tracks, "texts");
                        Assert.Equal(false, card.Decoded, "decoded");
                        Assert.Seq(expected, raw.Decode().Tracks, "decoded raw");
                        for (int i = 0; i < 3; i++)
                            Assert.Seq(TrimZeros(Track.Encode(expected[i], TrackFormat.Iso[i])),
                                       TrimZeros(raw.GetTrack(i + 1)), "raw track " + (i + 1) + " in read order");
                    }
                });
            }

            foreach (var c in new[]
                     {
                         new { Texts = new[] { null, ";1234567890=2512?", null },
                               Expected = new[] { Sample[0], ";1234567890=2512?", Sample[2] } },
                         // Sentinels are optional in what is written; the card gets them.
                         new { Texts = new[] { "%A1^B?", "1234=99", "555" },
                               Expected = new[] { "%A1^B?", ";1234=99?", ";555?" } },
                     })
            {
                var k = c;
                Runner.Add("write with verify: " + string.Join("|", Blanked(k.Texts)), () =>
                {
                    using (Device dev = Open())
                    {
                        Card back = dev.Write(k.Texts[0], k.Texts[1], k.Texts[2], verify: true, timeout: Five);
                        Assert.Seq(k.Expected, back.Tracks, "read back");
                        Assert.Seq(k.Expected, dev.Read(Five).Tracks, "read again");
                    }
                });
            }

            Runner.Add("verify reports what the miswriting device stored", () =>
            {
                Emulator.Control("fault miswrite");
                using (Device dev = Open())
                {
                    var e = Assert.Throws<VerifyMismatchException>(
                        () => dev.Write(null, ";1234567890=2512?", verify: true, timeout: Five));
                    Assert.Equal(1, e.Mismatches.Count, "mismatches");
                    Assert.Equal(2, e.Mismatches[0].Track, "track");
                    Assert.Equal((object)";1234567890=2512?", e.Mismatches[0].Expected, "wrote");
                    Assert.Equal((object)";2234567890=2512?", e.Mismatches[0].Read, "read");
                    Assert.True(e is WriteFailedException, "a WriteFailedException");
                    var raw = new RawCard(new byte[0], Track.Encode(";777?", TrackFormat.Iso2), new byte[0]);
                    e = Assert.Throws<VerifyMismatchException>(() => dev.WriteRaw(raw, verify: true, timeout: Five));
                    Assert.Seq(new[] { 2 }, e.Mismatches.Select(m => m.Track), "raw mismatches");
                }
            });

            foreach (var texts in new[]
                     {
                         new[] { null, ";12A4?", null },                  // a letter on a numeric track
                         new[] { "%" + new string('A', 120) + "?", null, null }, // too long for the track
                     })
            {
                string[] t = texts;
                Runner.Add("a write the card cannot hold fails: " + string.Join("|", Blanked(t)).Substring(0, 8), () =>
                {
                    using (Device dev = Open())
                    {
                        var e = Assert.Throws<WriteFailedException>(() => dev.Write(t[0], t[1], t[2], timeout: Five));
                        Assert.True(!(e is VerifyMismatchException), "not a mismatch");
                        Assert.Equal(49, e.Code ?? 0, "code");
                        Assert.Equal("MSR_WRITE_FAILED", e.Name, "name");
                        Assert.Equal("tolvex_write", e.Function, "function");
                        Assert.Seq(Sample, dev.Read(Five).Tracks, "card unchanged");
                    }
                });
            }

            Runner.Add("write refuses before sending", () =>
            {
                using (Device dev = Open())
                {
                    foreach (var t in new[]
                             {
                                 new string[] { null, null, null }, new[] { "A\0B", null, null },
                                 new[] { null, "\u20ac", null }, new[] { new string('1', 250), new string('2', 251), null },
                             })
                        Assert.Throws<ArgumentException>(() => dev.Write(t[0], t[1], t[2]));
                    Assert.Throws<ArgumentException>(() => dev.WriteRaw(new RawCard()));
                    Assert.Seq(Sample, dev.Read(Five).Tracks, "card unchanged");
                }
            });

            Runner.Add("raw read written back restores the card; the caller's bytes stay", () =>
            {
                using (Device dev = Open())
                {
                    RawCard raw = dev.ReadRaw(Five);
                    Emulator.Control("blank");
                    byte[][] mine = { raw.Track1, raw.Track2, raw.Track3 };
                    byte[][] copy = mine.Select(b => (byte[])b.Clone()).ToArray();
                    var card = new RawCard(mine);
                    dev.WriteRaw(card, verify: true, timeout: Five);
                    for (int i = 0; i < 3; i++)
                        Assert.Seq(copy[i], card.GetTrack(i + 1), "track " + (i + 1) + " of the RawCard");
                    Assert.Seq(Sample, dev.Read(Five).Tracks, "restored");
                }
            });

            foreach (var c in new[]
                     {
                         new { Erase = new[] { 1, 2, 3 }, Left = new[] { "", "", "" } },
                         new { Erase = new int[0], Left = new[] { "", "", "" } },
                         new { Erase = new[] { 2 }, Left = new[] { Sample[0], "", Sample[2] } },
                         new { Erase = new[] { 1, 3 }, Left = new[] { "", Sample[1], "" } },
                     })
            {
                var k = c;
                Runner.Add("erase " + string.Join(",", k.Erase), () =>
                {
                    using (Device dev = Open())
                    {
                        dev.Erase(k.Erase, verify: true, timeout: Five);
                        Assert.Seq(k.Left, dev.Read(Five).Tracks, "left");
                    }
                });
            }

            Runner.Add("erase refuses a track number", () =>
            {
                using (Device dev = Open())
                {
                    Assert.Throws<ArgumentOutOfRangeException>(() => dev.Erase(4));
                    Assert.Seq(Sample, dev.Read(Five).Tracks, "card unchanged");
                }
            });

            Runner.Add("settings", () =>
            {
                using (Device dev = Open())
                {
                    Assert.Equal(Coercivity.High, dev.Coercivity, "coercivity");
                    dev.Coercivity = Coercivity.Low;
                    Assert.Equal(Coercivity.Low, dev.Coercivity, "coercivity set low");
                    dev.Coercivity = Coercivity.High;
                    Assert.Equal(Coercivity.High, dev.Coercivity, "coercivity set high");
                    Assert.Throws<ArgumentException>(() => dev.Coercivity = Coercivity.Unknown);
                    dev.LeadingZeros = new LeadingZeros(7, 255);
                    Assert.Equal(new LeadingZeros(7, 255), dev.LeadingZeros, "leading zeros");
                    Assert.Throws<ArgumentOutOfRangeException>(() => dev.LeadingZeros = new LeadingZeros(256, 0));
                    dev.LeadingZeros = new LeadingZeros(61, 22);
                    Assert.Equal("EMU-2.00", dev.Firmware, "firmware");
                    Assert.Equal("3", dev.Model, "model");
                    dev.SelectBpi(210);
                    dev.SetBpc(7, 5, 5);
                    dev.RamTest();
                    dev.CommTest();
                    dev.SetLeds(Leds.Green);
                }
            });

            foreach (string op in new[] { "read", "raw read", "erase", "write" })
            {
                string o = op;
                Runner.Add("no swipe times out and resets the device: " + o, () =>
                {
                    Emulator.Control("card-present off");
                    using (Device dev = Open())
                    {
                        TimeSpan t = TimeSpan.FromMilliseconds(200);
                        var e = Assert.Throws<NoCardException>(() =>
                        {
                            switch (o)
                            {
                            case "read": dev.Read(t); break;
                            case "raw read": dev.ReadRaw(t); break;
                            case "erase": dev.Erase(null, false, t); break;
                            default: dev.Write(";1?", timeout: t); break;
                            }
                        });
                        Assert.True(e.InnerException is TimeoutException, "a TimeoutException inside");
                        Assert.Equal("TOLVEX_TIMEOUT", e.Name, "code");
                        ExpectReset(dev);
                    }
                });
            }

            Runner.Add("a swipe ends the wait", () =>
            {
                Emulator.Control("card-present off");
                using (Device dev = Open())
                {
                    Task<Card> read = dev.ReadAsync(TimeSpan.FromSeconds(10));
                    Thread.Sleep(200);
                    Emulator.Control("swipe");
                    Assert.Seq(Sample, read.Result.Tracks, "texts");
                }
            });

            Runner.Add("a command from another thread waits for the card", () =>
            {
                Emulator.Control("card-present off");
                using (Device dev = Open())
                {
                    Task<Card> read = dev.ReadAsync(TimeSpan.FromSeconds(10));
                    Thread.Sleep(100);
                    var timer = new Timer(_ => Emulator.Control("swipe"), null, 300, Timeout.Infinite);
                    Assert.Equal("EMU-2.00", dev.Firmware, "firmware after the read");
                    Assert.Seq(Sample, read.Result.Tracks, "texts");
                    timer.Dispose();
                }
            });

            foreach (string op in new[] { "read", "raw read", "write", "erase" })
            {
                string o = op;
                Runner.Add("cancelling resets the device: " + o, () =>
                {
                    Emulator.Control("card-present off");
                    using (Device dev = Open())
                    using (var cancel = new CancellationTokenSource())
                    {
                        Task task;
                        switch (o)
                        {
                        case "read": task = dev.ReadAsync(cancel.Token); break;
                        case "raw read": task = dev.ReadRawAsync(null, cancel.Token); break;
                        case "write": task = dev.WriteAsync(";1?", cancellationToken: cancel.Token); break;
                        default: task = dev.EraseAsync(null, cancellationToken: cancel.Token); break;
                        }
                        cancel.CancelAfter(200);
                        Assert.Throws<OperationCanceledException>(() => task.Wait(TimeSpan.FromSeconds(10)));
                        Assert.True(task.IsCanceled, "the task is cancelled");
                        ExpectReset(dev);
                    }
                });
            }

            Runner.Add("a cancel while the library holds the read back ends it once it begins", () =>
            {
                // A read on the same link, made here past the Device, holds the link: the
                // library runs the Device's read only after it, and a cancel that comes
                // meanwhile meets the call that runs, not the read.
                Emulator.Control("card-present off");
                using (Device dev = Open())
                using (var cancel = new CancellationTokenSource())
                {
                    IntPtr l = LinkOf(dev);
                    Task<int> holding = Task.Run(() => tolvex_read(l, 3000, new byte[122], new byte[122], new byte[122]));
                    Thread.Sleep(200);
                    Task<Card> read = dev.ReadAsync(TimeSpan.FromSeconds(10), cancel.Token);
                    Thread.Sleep(200);
                    Assert.True(!holding.IsCompleted && !read.IsCompleted, "the read waits for the link");
                    cancel.Cancel();
                    Assert.Throws<OperationCanceledException>(() => read.Wait(Five), "the read");
                    holding.Wait();
                    ExpectReset(dev);
                }
            });

            Runner.Add("a cancelled wait leaves the next wait on the link alone", () =>
            {
                Emulator.Control("card-present off");
                using (Device dev = Open())
                using (var cancel = new CancellationTokenSource())
                {
                    cancel.CancelAfter(100);
                    Assert.Throws<OperationCanceledException>(
                        () => dev.ReadAsync(TimeSpan.FromSeconds(10), cancel.Token).Wait(Five), "the first read");
                    using (new Timer(_ => Emulator.Control("swipe"), null, 300, Timeout.Infinite))
                        Assert.Seq(Sample, dev.Read(TimeSpan.FromSeconds(10)).Tracks, "the next read");
                }
            });

            Runner.Add("close ends a wait in another thread", () =>
            {
                Emulator.Control("card-present off");
                Device dev = Open();
                Task<Card> read = dev.ReadAsync();
                Thread.Sleep(100);
                dev.Close();
                Assert.Throws<CancelledException>(() => read.Wait(TimeSpan.FromSeconds(10)));
                Assert.True(dev.IsClosed, "closed");
            });

            // (fault, operation, exception, code)
            var faults = new[]
            {
                Tuple.Create("silent", "comm test", typeof(NoAnswerException), -2),
                Tuple.Create("short", "firmware", typeof(NoAnswerException), -2),
                Tuple.Create("short", "read", typeof(NoAnswerException), -2),
                Tuple.Create("pause", "comm test", typeof(NoAnswerException), -2),
                Tuple.Create("garbage", "read", typeof(ProtocolException), 1),
                Tuple.Create("garbage", "coercivity", typeof(ProtocolException), 1),
                Tuple.Create("status", "comm test", typeof(ProtocolException), 2),
                Tuple.Create("overlong", "read", typeof(ProtocolException), 3),
                Tuple.Create("status", "read", typeof(ReadFailedException), 4),
                Tuple.Create("status", "raw read", typeof(ReadFailedException), 4),
                Tuple.Create("status", "write", typeof(WriteFailedException), 49),
                Tuple.Create("status", "erase", typeof(WriteFailedException), 49),
            };
            foreach (var f in faults)
            {
                var k = f;
                Runner.Add("fault " + k.Item1 + " in " + k.Item2 + " throws " + k.Item3.Name, () =>
                {
                    using (Device dev = Open())
                    {
                        Emulator.Control("fault " + k.Item1);
                        var e = Assert.Throws<TolvexException>(() => Operation(dev, k.Item2));
                        Assert.Equal(k.Item3, e.GetType(), "exception");
                        Assert.Equal(k.Item4, e.Code ?? 0, "code");
                        string name = ResultName(k.Item4);
                        Assert.Equal(name, e.Name, "name");
                        Assert.True(e.Message.Contains(": " + k.Item4 + " " + name + ": "), "message: " + e.Message);
                        Assert.True(e.Message.Contains(Emulator.Port), "port in the message: " + e.Message);
                        // The rest of a faulty reply comes late: the next test's first
                        // command drops it once it is there.
                        Thread.Sleep(300);
                    }
                });
            }

            foreach (string fault in new[] { "leftover", "delay=50" })
            {
                string f = fault;
                Runner.Add("a fault the library absorbs: " + f, () =>
                {
                    using (Device dev = Open())
                    {
                        Emulator.Control("fault " + f);
                        Assert.Seq(Sample, dev.Read(Five).Tracks, "read");
                        Assert.Seq(Sample, dev.ReadRaw(Five).Decode().Tracks, "raw read");
                        dev.CommTest();
                    }
                });
            }

            Runner.Add("a dead device fails at open", () =>
            {
                Emulator.Control("fault silent");
                var e = Assert.Throws<NoAnswerException>(() => Open());
                Assert.Equal("tolvex_open", e.Function, "function");
                // The link was closed again.
                using (Device dev = Device.Open(Emulator.Port, check: false))
                    Assert.Throws<NoAnswerException>(() => dev.CommTest());
            });

            Runner.Add("a device gone while open", () =>
            {
                // An emulator of its own (TOLVEX_EMU), stopped while the link is open.
                string emu = Environment.GetEnvironmentVariable("TOLVEX_EMU");
                Assert.True(!string.IsNullOrEmpty(emu), "TOLVEX_EMU names the emulator");
                var start = new System.Diagnostics.ProcessStartInfo(emu, "--card-present")
                {
                    UseShellExecute = false,
                    RedirectStandardOutput = true,
                };
                using (System.Diagnostics.Process p = System.Diagnostics.Process.Start(start))
                {
                    try
                    {
                        string port = p.StandardOutput.ReadLine();
                        using (Device dev = Device.Open(port))
                        {
                            p.Kill();
                            p.WaitForExit();
                            foreach (string op in new[] { "read", "comm test" })
                            {
                                var e = Assert.Throws<LinkException>(() => Operation(dev, op), op);
                                Assert.Equal(-1, e.Code ?? 0, "code");
                                Assert.Equal("MSR_ERR_SEND", e.Name, "name");
                            }
                        }
                    }
                    finally
                    {
                        if (!p.HasExited)
                            p.Kill();
                    }
                }
            });

            Runner.Add("reopen of a reader the listing cannot name again fails at once", () =>
            {
                // The emulator's pseudo-terminal is in no listing, so the link has no
                // stable id to wait for: reopen says so at once, not at the timeout.
                using (Device dev = Open())
                {
                    var started = System.Diagnostics.Stopwatch.StartNew();
                    var e = Assert.Throws<DeviceNotFoundException>(() => dev.Reopen(TimeSpan.FromSeconds(60)));
                    Assert.True(started.Elapsed < TimeSpan.FromSeconds(30), "at once, not at the timeout");
                    Assert.Equal(-24, e.Code ?? 0, "code");
                    Assert.Equal("TOLVEX_NO_DEVICE", e.Name, "name");
                    Assert.Equal("tolvex_reopen", e.Function, "function");
                    Assert.True(e.Message.Contains(Emulator.Port), "port in the message: " + e.Message);
                }
            });

            Runner.Add("two devices read at once, and a reader opens once", () =>
            {
                // Two emulators of their own (TOLVEX_EMU), each swiping its card a while
                // after its read has begun waiting.
                string emu = Environment.GetEnvironmentVariable("TOLVEX_EMU");
                Assert.True(!string.IsNullOrEmpty(emu), "TOLVEX_EMU names the emulator");
                string dir = System.IO.Path.Combine(System.IO.Path.GetTempPath(), "tolvex-two-" + Guid.NewGuid());
                System.IO.Directory.CreateDirectory(dir);
                var procs = new List<System.Diagnostics.Process>();
                var traces = new List<string>();
                try
                {
                    var ports = new List<string>();
                    foreach (int n in new[] { 1, 2 })
                    {
                        string trace = System.IO.Path.Combine(dir, "trace" + n + ".txt");
                        traces.Add(trace);
                        var start = new System.Diagnostics.ProcessStartInfo(
                            emu, "--swipe-after 3000 --track2 \";" + n + "1111=2212?\" --trace " + trace)
                        {
                            UseShellExecute = false,
                            RedirectStandardOutput = true,
                        };
                        System.Diagnostics.Process p = System.Diagnostics.Process.Start(start);
                        procs.Add(p);
                        ports.Add(p.StandardOutput.ReadLine());
                    }
                    using (Device a = Device.Open(ports[0]))
                    using (Device b = Device.Open(ports[1]))
                    {
                        var busy = Assert.Throws<LinkBusyException>(() => Device.Open(ports[0]));
                        Assert.Equal("TOLVEX_BUSY", busy.Name, "busy name");
                        Task<Card> ra = a.ReadAsync(TimeSpan.FromSeconds(20));
                        Task<Card> rb = b.ReadAsync(TimeSpan.FromSeconds(20));
                        // Both wait at once: each device has its read command while neither
                        // read has ended.
                        Func<string, bool> asked = t => System.IO.File.Exists(t) &&
                                                        System.IO.File.ReadAllText(t).Contains("recv 2: 1b 72");
                        var clock = System.Diagnostics.Stopwatch.StartNew();
                        while (!(asked(traces[0]) && asked(traces[1])) && clock.Elapsed < TimeSpan.FromSeconds(20))
                            Thread.Sleep(20);
                        Assert.True(asked(traces[0]) && asked(traces[1]) && !ra.IsCompleted && !rb.IsCompleted,
                                    "both reads wait at once");
                        Assert.Equal(";11111=2212?", ra.Result.Tracks[1], "the first reader's card");
                        Assert.Equal(";21111=2212?", rb.Result.Tracks[1], "the second reader's card");
                    }
                    using (Device again = Device.Open(ports[0]))
                        again.CommTest();
                }
                finally
                {
                    foreach (System.Diagnostics.Process p in procs)
                        if (!p.HasExited)
                            p.Kill();
                }
            });

            foreach (var c in new[]
                     {
                         Tuple.Create("/dev/tolvex-absent", (int?)2, "cannot open /dev/tolvex-absent: No such file or directory"),
                         Tuple.Create("/dev/" + new string('x', 30), (int?)-1, "cannot open /dev/xxxxxxxxxx"),
                         Tuple.Create("HID:/dev/tolvex-absent", (int?)null, "cannot open HID:/dev/tolvex-absent: "),
                     })
            {
                var k = c;
                Runner.Add("opening a port that is not there: " + k.Item1.Substring(0, 12), () =>
                {
                    var e = Assert.Throws<DeviceNotFoundException>(() => Device.Open(k.Item1));
                    if (k.Item2.HasValue)
                        Assert.Equal(k.Item2, e.OsError, "OS error");
                    else
                        Assert.True(e.OsError.HasValue && e.OsError != 0, "an OS error recorded");
                    Assert.True(e.Message.StartsWith(k.Item3), "message: " + e.Message);
                    Assert.True(e.Message.Contains(e.OsMessage), "the library's text in the message");
                });
            }

            Runner.Add("list devices", () =>
            {
                foreach (DeviceEntry d in Device.List())
                {
                    Assert.True(d.Name.Length > 0, "a name");
                    Assert.True(d.VendorId == null || (d.VendorId >= 0 && d.VendorId <= 0xFFFF), "vendor id");
                    Assert.Equal(null, d.Answers, "not probed");
                }
            });

            Runner.Add("the listing reads each entry's fields where the library wrote them", () =>
            {
                // The tool beside the emulator reads the same entries in C: every field the
                // binding decodes must be the tool's, the last string (the id) included.
                string emu = Environment.GetEnvironmentVariable("TOLVEX_EMU");
                Assert.True(!string.IsNullOrEmpty(emu), "TOLVEX_EMU names the emulator");
                var start = new System.Diagnostics.ProcessStartInfo(
                    System.IO.Path.Combine(System.IO.Path.GetDirectoryName(emu), "tolvex"), "list --json")
                {
                    UseShellExecute = false,
                    RedirectStandardOutput = true,
                };
                string json;
                using (System.Diagnostics.Process p = System.Diagnostics.Process.Start(start))
                {
                    json = p.StandardOutput.ReadToEnd();
                    p.WaitForExit();
                }
                var doc = (Dictionary<string, object>)Json.Parse(System.Text.Encoding.UTF8.GetBytes(json));
                Func<object, string> id = v => v == null ? "null" : ((double)v).ToString();
                IEnumerable<string> tool = ((List<object>)doc["devices"]).Cast<Dictionary<string, object>>().Select(
                    d => string.Join("|", d["kind"], d["name"], d["path"], d["description"], d["hardware_id"],
                                     d["serial_number"], id(d["vendor_id"]), id(d["product_id"]), d["id"]));
                IEnumerable<string> binding = Device.List().Select(
                    d => string.Join("|", d.Kind.ToString().ToLowerInvariant(), d.Name, d.Path, d.Description, d.HardwareId,
                                     d.SerialNumber, d.VendorId == null ? "null" : d.VendorId.ToString(),
                                     d.ProductId == null ? "null" : d.ProductId.ToString(), d.Id));
                Assert.Seq(tool.ToList(), binding.ToList(), "entries");
            });

            foreach (bool data in new[] { false, true })
            {
                bool d = data;
                Runner.Add("trace" + (d ? " with card data" : ", card data as lengths"), () =>
                {
                    var lines = new System.Collections.Generic.List<string>();
                    using (Device dev = Open())
                    {
                        Library.Trace(lines.Add, d);
                        try
                        {
                            dev.Read(Five);
                        }
                        finally
                        {
                            Library.Trace(null);
                        }
                        int count = lines.Count;
                        dev.CommTest();
                        Assert.Equal(count, lines.Count, "stopped");
                    }
                    // The bytes the lines show ("0.010496 recv 3: 25 42 34"), in one string.
                    var shown = new System.Text.StringBuilder();
                    foreach (string line in lines)
                    {
                        int colon = line.IndexOf(": ", StringComparison.Ordinal);
                        if (colon < 0)
                            continue;
                        foreach (string w in line.Substring(colon + 2).Split(' '))
                            if (w.Length == 2 && w.All(Uri.IsHexDigit))
                                shown.Append((char)Convert.ToInt32(w, 16));
                    }
                    Assert.True(lines.Count > 0, "lines");
                    Assert.Equal(d, shown.ToString().Contains("SAMPLE/CARD"), "track data shown");
                    Assert.Equal(!d, lines.Any(l => l.Contains("bytes of card data]")), "lengths shown");
                });
            }

            Runner.Add("version", () =>
            {
                Assert.Equal("Tolvex v2.0", Library.VersionText, "version text");
                Assert.Equal(2, Library.Version.Major, "major");
            });

            Runner.Add("the assembly carries the project's version, as the library does", () =>
            {
                string project = Environment.GetEnvironmentVariable("TOLVEX_PROJECT_VERSION");
                Assert.True(!string.IsNullOrEmpty(project), "TOLVEX_PROJECT_VERSION names the project's version");
                Assembly assembly = typeof(Device).Assembly;
                Func<Type, object> attribute = t => assembly.GetCustomAttributes(t, false).Single();
                Assert.Equal(project, assembly.GetName().Version.ToString(3), "assembly version");
                Assert.Equal(0, assembly.GetName().Version.Revision, "assembly version's revision");
                Assert.Equal(project, ((AssemblyFileVersionAttribute)attribute(typeof(AssemblyFileVersionAttribute))).Version,
                             "file version");
                Assert.Equal(project, ((AssemblyInformationalVersionAttribute)attribute(
                                           typeof(AssemblyInformationalVersionAttribute))).InformationalVersion,
                             "informational version");
                Assert.Equal(project, Library.Version.ToString(), "the library's version");
            });
        }

        private static string ResultName(int code)
        {
            switch (code)
            {
            case -2: return "MSR_ERR_RECEIVE";
            case 1: return "MSR_ERR_NO_ESC";
            case 2: return "MSR_ERR_REPLY";
            case 3: return "MSR_ERR_TRACK";
            case 4: return "MSR_ERR_STATUS";
            default: return "MSR_WRITE_FAILED";
            }
        }

        private static void Operation(Device dev, string op)
        {
            switch (op)
            {
            case "comm test": dev.CommTest(); break;
            case "firmware": Console.Write(dev.Firmware.Length > 0 ? "" : ""); break;
            case "coercivity": Console.Write(dev.Coercivity == Coercivity.High ? "" : ""); break;
            case "read": dev.Read(Five); break;
            case "raw read": dev.ReadRaw(Five); break;
            case "write": dev.Write(null, ";1?", timeout: Five); break;
            case "erase": dev.Erase(null, false, Five); break;
            default: throw new ArgumentException(op);
            }
        }

        // The device no longer waits: a swipe now completes nothing, and the
        // next read works as usual.
        private static void ExpectReset(Device dev)
        {
            Emulator.Control("swipe");
            Assert.Equal("EMU-2.00", dev.Firmware, "firmware after the reset");
            Assert.Equal(0, PendingReadReply(dev), "no read reply pending");
            Emulator.Control("card-present on");
            Assert.Seq(Sample, dev.Read(Five).Tracks, "a read after it");
        }
    }
}
