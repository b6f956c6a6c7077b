// ReadCard.cs: a .NET host built against the NuGet package's
// lib/netstandard2.0/Tolvex.dll and nothing else (.ci/fresh-install.sh
// compiles it with mcs in a machine with no C compiler and runs it against
// the emulator).
//
//   ReadCard.exe PORT   reads one card on PORT and prints track 2 masked, then
//                       the file the driver library was loaded from
//
// Exits 0 when the card was read, 1 otherwise, saying why.
using System;
using System.IO;
using System.Linq;
using Tolvex;

internal static class ReadCard
{
    private static int Main(string[] args)
    {
        try
        {
            using (Device dev = Device.Open(args[0]))
                Console.WriteLine(dev.Read(TimeSpan.FromSeconds(10)).MaskedTracks[1]);
            // Where the runtime found the library: the process's own map.
            string loaded = File.ReadAllLines("/proc/self/maps")
                                .Select(l => l.Split(new[] { ' ' }, 6, StringSplitOptions.RemoveEmptyEntries))
                                .Where(f => f.Length == 6 && Path.GetFileName(f[5]).StartsWith("libtolvex.so"))
                                .Select(f => f[5].Trim())
                                .FirstOrDefault();
            Console.WriteLine(loaded ?? "(not mapped)");
            return 0;
        }
        catch (TolvexException e)
        {
            Console.Error.WriteLine("ReadCard: " + e.Message);
            return 1;
        }
    }
}
