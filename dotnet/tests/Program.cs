// The binding's tests: Tolvex.Tests.exe SOURCE_DIR [NAME...], run by
// tests/e2e/run-e2e.sh, which starts the emulator and names its terminals.
using System;
using System.Linq;

namespace Tolvex.Tests
{
    internal static class Program
    {
        private static int Main(string[] args)
        {
            if (args.Length < 1)
            {
                Console.Error.WriteLine("usage: Tolvex.Tests.exe SOURCE_DIR [TEST_NAME_PART...]");
                return 2;
            }
            string source = args[0];
            DeclarationTests.Register(source);
            TrackTests.Register();
            CardTests.Register(source);
            DeviceTests.Register();
            ResolverTests.Register();
            WatchTests.Register();
            ReadmeTests.Register(source);
            Emulator.Start();
            return Runner.Run(args.Skip(1).ToArray(), Emulator.Fresh);
        }
    }
}
