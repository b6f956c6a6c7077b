using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Tolvex
{
    /// <summary>
    /// The loaded driver library as a whole: its version. The library is loaded by
    /// the runtime on first use under the name "tolvex": tolvex.dll beside the program
    /// or on the DLL search path on Windows (the 32-bit or 64-bit build, matching the
    /// process), libtolvex.so.2 on the library search path under Mono (the
    /// Tolvex.dll.config beside the assembly maps the name).
    /// </summary>
    public static class Library
    {
        /// <summary>One lock for every call into the library: it holds one link and one
        /// codec cursor for the whole process and is not reentrant.</summary>
        internal static readonly object Lock = new object();

        /// <summary>Runs one library call under the lock; a library that cannot be loaded
        /// becomes <see cref="LibraryNotFoundException"/>.</summary>
        internal static T Call<T>(Func<T> call)
        {
            // Mono binds a DllImport when it compiles the first method that calls
            // it, so the package's copies are found before any call is compiled.
            NativeResolver.Register();
            lock (Lock)
                return Link(call);
        }

        /// <summary>Runs one call on a link without the lock: the library serializes the
        /// calls on one link itself, and different links run at once.</summary>
        internal static T Link<T>(Func<T> call)
        {
            // As for Call: the package's copies are found before the call is compiled.
            NativeResolver.Register();
            try
            {
                return call();
            }
            catch (DllNotFoundException e)
            {
                throw new LibraryNotFoundException(
                    "cannot load a Tolvex library (tolvex.dll and tolvex_card.dll on Windows, libtolvex.so.2 and libtolvex_card.so.2 elsewhere): " + e.Message, e);
            }
            catch (EntryPointNotFoundException e)
            {
                throw new LibraryNotFoundException(
                    "the loaded Tolvex library is older than this binding: " + e.Message, e);
            }
        }

        /// <summary>Runs one library call without a result under the lock.</summary>
        internal static void Call(Action call)
        {
            Call(() => { call(); return 0; });
        }

        /// <summary>The loaded library's version text, "Tolvex v2.0" (MSR_GetDLL_Ver).</summary>
        public static string VersionText
        {
            get
            {
                var buf = new byte[NativeMethods.VersionBufferSize];
                Call(() => NativeMethods.MSR_GetDLL_Ver(buf));
                return Text.FromNul(buf, 0, buf.Length);
            }
        }

        // The package's trace, which every open Device and each one opened while it
        // is on follows: the file, or the callback (kept alive while the library
        // holds it), and the flags.
        internal static string TracePath { get; private set; }
        internal static NativeMethods.TraceFn TraceCallback { get; private set; }
        internal static int TraceFlags { get; private set; }

        /// <summary>Traces every frame sent and every reply received into a file (created or
        /// truncated, each line flushed): "SECONDS.MICROS send|recv COUNT: hex bytes", on every
        /// open Device and each one opened while it is on. Card data shows as its length only
        /// unless <paramref name="data"/> is true. Each link writes the file afresh: trace into
        /// one file while one Device is open.</summary>
        /// <param name="path">The file; null stops the trace.</param>
        /// <param name="data">Whether to show track data too (keep it out of logs).</param>
        /// <exception cref="TolvexException">The file cannot be opened.</exception>
        public static void TraceFile(string path, bool data = false)
        {
            lock (Lock)
            {
                TracePath = path;
                TraceCallback = null;
                TraceFlags = data ? 1 : 0;
                Retrace();
            }
        }

        /// <summary>Calls <paramref name="line"/> for every trace line of every open Device and
        /// each one opened while it is on, on the thread that runs the command. Card data shows
        /// as its length only unless <paramref name="data"/> is true. An exception thrown by the
        /// callback is dropped: it must not unwind through the library.</summary>
        /// <param name="line">The callback; null stops the trace.</param>
        /// <param name="data">Whether to show track data too (keep it out of logs).</param>
        public static void Trace(Action<string> line, bool data = false)
        {
            lock (Lock)
            {
                TracePath = null;
                TraceFlags = data ? 1 : 0;
                TraceCallback = line == null
                                    ? null
                                    : (NativeMethods.TraceFn)((context, text) =>
                                    {
                                        try
                                        {
                                            line(text);
                                        }
                                        catch (Exception)
                                        {
                                        }
                                    });
                Retrace();
            }
        }

        // The trace set on every open Device; a file that cannot be written stops it.
        private static void Retrace()
        {
            try
            {
                Device.ApplyTraceToAll();
            }
            catch (TolvexException)
            {
                string path = TracePath;
                TracePath = null;
                TraceCallback = null;
                Device.ApplyTraceToAll();
                throw new TolvexException("cannot trace into " + path, null, null, "tolvex_link_trace_file");
            }
        }

        /// <summary>The loaded library's version, 2.1.0 (tolvex_version).</summary>
        public static Version Version
        {
            get
            {
                uint v = Call(() => NativeMethods.tolvex_version());
                return new Version((int)(v >> 16), (int)((v >> 8) & 0xFF), (int)(v & 0xFF));
            }
        }
    }

    /// <summary>8-bit text of the library's buffers: each byte one character (ISO 8859-1).</summary>
    internal static class Text
    {
        internal static string FromBytes(byte[] b, int start, int count)
        {
            var chars = new char[count];
            for (int i = 0; i < count; i++)
                chars[i] = (char)b[start + i];
            var text = new string(chars);
            Array.Clear(chars, 0, count); // card data: only the string stays
            return text;
        }

        /// <summary>The characters before the first NUL within [start, start + max).</summary>
        internal static string FromNul(byte[] b, int start, int max)
        {
            int n = 0;
            while (n < max && start + n < b.Length && b[start + n] != 0)
                n++;
            return FromBytes(b, start, n);
        }

        /// <summary>The NUL-terminated bytes of an 8-bit text; null when a character is
        /// above 0xFF or is NUL.</summary>
        internal static byte[] ToNulTerminated(string s)
        {
            var b = new byte[s.Length + 1];
            for (int i = 0; i < s.Length; i++)
            {
                if (s[i] == '\0' || s[i] > '\u00FF')
                    return null;
                b[i] = (byte)s[i];
            }
            return b;
        }

        /// <summary>UTF-8 text of a NUL-terminated buffer (names and messages).</summary>
        internal static string Utf8(byte[] b)
        {
            int n = Array.IndexOf(b, (byte)0);
            return Encoding.UTF8.GetString(b, 0, n < 0 ? b.Length : n);
        }

        internal static string Quote(object v)
        {
            var s = v as string;
            if (s != null)
                return "\"" + s + "\"";
            var b = v as byte[];
            if (b != null)
                return BitConverter.ToString(b).Replace('-', ' ').ToLowerInvariant();
            return v == null ? "null" : v.ToString();
        }
    }

    /// <summary>The names and words of the library's result codes: its own
    /// (tolvex_result_name, tolvex_result_text), as the tolvex tool shows them.</summary>
    internal static class ResultWords
    {
        private static string Native(Func<IntPtr> call)
        {
            NativeResolver.Register();
            lock (Library.Lock)
                return Marshal.PtrToStringAnsi(call());
        }

        internal static string Name(int code, bool polling)
        {
            if (polling && code == -1)
                return "MSR_PENDING_UNAVAILABLE";
            try
            {
                string name = Native(() => NativeMethods.tolvex_result_name(code));
                return name.StartsWith("MSR_", StringComparison.Ordinal) ||
                               name.StartsWith("TOLVEX_", StringComparison.Ordinal)
                           ? name
                           : "result " + code;
            }
            catch (EntryPointNotFoundException)
            {
                return "result " + code;
            }
        }

        internal static string Text(int code, bool polling)
        {
            // While polling, -1 is the pending count that could not be read, not a failed send.
            if (polling && code == -1)
                return "the count of waiting reply bytes could not be read";
            try
            {
                return Native(() => NativeMethods.tolvex_result_text(code));
            }
            catch (EntryPointNotFoundException)
            {
                return "a result the loaded library does not name (it is older than 2.0)";
            }
        }
    }
}
