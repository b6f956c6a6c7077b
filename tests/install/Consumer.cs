// Consumer.cs: a .NET host built against an installed Tolvex.dll and nothing
// else (.ci/packages.sh compiles it against the .deb's assembly and runs it
// against the emulator).
//
//   consumer.exe         prints the version; checks the card library masks
//   consumer.exe PORT    also opens the device on PORT and prints its firmware
//
// Exits 0 when every step succeeded, 1 otherwise, naming the failed step.
using System;
using Tolvex;

internal static class Consumer
{
    private static int Main(string[] args)
    {
        try
        {
            Console.WriteLine("tolvex " + Library.Version.ToString(3));
            string masked = new Card(null, ";4000001234567899=2912101?").MaskedTracks[1];
            if (masked != ";400000******7899=2912101?")
            {
                Console.Error.WriteLine("consumer: masking gave " + masked);
                return 1;
            }
            if (args.Length > 0)
                using (Device dev = Device.Open(args[0]))
                    Console.WriteLine("firmware " + dev.Firmware);
            return 0;
        }
        catch (TolvexException e)
        {
            Console.Error.WriteLine("consumer: " + e.Message);
            return 1;
        }
    }
}
