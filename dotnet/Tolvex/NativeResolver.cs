using System;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;

namespace Tolvex
{
    /// <summary>
    /// Finds the native libraries a NuGet package carries beside this assembly:
    /// <c>runtimes/RID/native</c> (RID win-x86, win-x64 or linux-x64, by the process),
    /// looked for under the assembly's folder (a build's output) and two folders up
    /// (the package itself, <c>lib/netstandard2.0</c>). Where there is none, the
    /// runtime's own search applies as before (the program's folder, the DLL search
    /// path, the library search path).
    /// On .NET (Core 3 and later) a DllImport resolver of this assembly loads the
    /// file found (<c>NativeLibrary.SetDllImportResolver</c>, reached through
    /// reflection: the assembly is built against an API that lacks it). Elsewhere
    /// (Mono, .NET Framework) the files found are loaded by full path before the first
    /// call, and the runtime's load by name then finds them already loaded: on Windows
    /// by file name, under Mono by the runtime name <c>Tolvex.dll.config</c> maps to
    /// (<c>libtolvex.so.2</c>, the library's SONAME).
    /// </summary>
    internal static class NativeResolver
    {
        private static readonly object Gate = new object();
        private static bool registered;
        private static MethodInfo nativeLoad;

        /// <summary>Sets the search up once per process; safe to call before every call.</summary>
        internal static void Register()
        {
            lock (Gate)
            {
                if (registered)
                    return;
                registered = true;
                try
                {
                    if (!RegisterResolver())
                        Preload();
                }
                catch (Exception)
                {
                    // Finding the package's copies is a convenience: the runtime's own
                    // search still runs, and its failure is the one reported.
                }
            }
        }

        /// <summary>The runtime identifier of this process's native libraries, or null.</summary>
        internal static string RuntimeId()
        {
            bool is64 = IntPtr.Size == 8;
            switch (Environment.OSVersion.Platform)
            {
                case PlatformID.Win32NT:
                    return is64 ? "win-x64" : "win-x86";
                case PlatformID.Unix:
                    return is64 && !Directory.Exists("/System/Library") ? "linux-x64" : null;
                default:
                    return null;
            }
        }

        /// <summary>The file of a library ("tolvex", "tolvex_card") in the package's
        /// folder for this process, or null.</summary>
        internal static string Find(string library)
        {
            string location = typeof(NativeResolver).Assembly.Location;
            return string.IsNullOrEmpty(location) ? null : Find(library, Path.GetDirectoryName(location), RuntimeId());
        }

        /// <summary>The file of a library for the runtime identifier <paramref name="rid"/>
        /// (null: none) beside an assembly in <paramref name="here"/>, or null.</summary>
        internal static string Find(string library, string here, string rid)
        {
            if (rid == null)
                return null;
            string file = rid.StartsWith("win", StringComparison.Ordinal) ? library + ".dll" : "lib" + library + ".so";
            string[] folders =
            {
                Path.Combine(Path.Combine(Path.Combine(here, "runtimes"), rid), "native"),
                Path.Combine(Path.Combine(Path.Combine(Path.Combine(Path.Combine(here, ".."), ".."), "runtimes"), rid),
                             "native"),
            };
            foreach (string folder in folders)
            {
                string path = Path.GetFullPath(Path.Combine(folder, file));
                if (File.Exists(path))
                    return path;
            }
            return null;
        }

        private static bool RegisterResolver()
        {
            Type nativeLibrary = Type.GetType("System.Runtime.InteropServices.NativeLibrary", false);
            Type resolverType = Type.GetType("System.Runtime.InteropServices.DllImportResolver", false);
            if (nativeLibrary == null || resolverType == null)
                return false;
            MethodInfo set = nativeLibrary.GetMethod("SetDllImportResolver",
                                                     new[] { typeof(Assembly), resolverType });
            nativeLoad = nativeLibrary.GetMethod("Load", new[] { typeof(string) });
            if (set == null || nativeLoad == null)
                return false;
            MethodInfo resolve = typeof(NativeResolver).GetMethod("Resolve", BindingFlags.NonPublic | BindingFlags.Static);
            set.Invoke(null, new object[] { typeof(NativeResolver).Assembly, Delegate.CreateDelegate(resolverType, resolve) });
            return true;
        }

        // The resolver's signature: (string, Assembly, DllImportSearchPath?) -> IntPtr;
        // IntPtr.Zero hands the name back to the runtime's own search.
        private static IntPtr Resolve(string library, Assembly assembly, DllImportSearchPath? searchPath)
        {
            string path = Find(library);
            if (path == null)
                return IntPtr.Zero;
            try
            {
                return (IntPtr)nativeLoad.Invoke(null, new object[] { path });
            }
            catch (TargetInvocationException)
            {
                return IntPtr.Zero;
            }
        }

        private static void Preload()
        {
            foreach (string library in new[] { NativeMethods.Library, NativeMethods.CardLibrary })
            {
                string path = Find(library);
                if (path == null)
                    continue;
                if (Environment.OSVersion.Platform == PlatformID.Win32NT)
                    LoadLibraryW(path);
                else if (DlOpen(path) == IntPtr.Zero)
                    DlOpenLibc(path);
            }
        }

        private const int RTLD_NOW = 2;
        private const int RTLD_GLOBAL = 0x100;

        private static IntPtr DlOpen(string path)
        {
            try
            {
                return dlopen_libdl(path, RTLD_NOW | RTLD_GLOBAL);
            }
            catch (DllNotFoundException)
            {
                return IntPtr.Zero;
            }
        }

        private static IntPtr DlOpenLibc(string path)
        {
            try
            {
                return dlopen_libc(path, RTLD_NOW | RTLD_GLOBAL);
            }
            catch (DllNotFoundException)
            {
                return IntPtr.Zero;
            }
        }

        [DllImport("kernel32.dll", CharSet = CharSet.Unicode, ExactSpelling = true)]
        private static extern IntPtr LoadLibraryW(string path);

        [DllImport("libdl.so.2", EntryPoint = "dlopen", CharSet = CharSet.Ansi)]
        private static extern IntPtr dlopen_libdl([MarshalAs(UnmanagedType.LPStr)] string path, int flags);

        [DllImport("libc.so.6", EntryPoint = "dlopen", CharSet = CharSet.Ansi)]
        private static extern IntPtr dlopen_libc([MarshalAs(UnmanagedType.LPStr)] string path, int flags);
    }
}
