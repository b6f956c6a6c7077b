// Where the binding looks for the native libraries a NuGet package carries
// (NativeResolver): runtimes/RID/native under the assembly's folder (a
// build's output) or two folders up (the package's lib/netstandard2.0), of
// this process's RID only.
using System;
using System.IO;
using System.Reflection;

namespace Tolvex.Tests
{
    internal static class ResolverTests
    {
        private static readonly Type Resolver = typeof(Device).Assembly.GetType("Tolvex.NativeResolver", true);

        private static string Find(string library, string here, string rid)
        {
            MethodInfo find = Resolver.GetMethod("Find", BindingFlags.NonPublic | BindingFlags.Static, null,
                                                 new[] { typeof(string), typeof(string), typeof(string) }, null);
            return (string)find.Invoke(null, new object[] { library, here, rid });
        }

        private static string Touch(string root, string relative)
        {
            string path = Path.Combine(root, relative.Replace('/', Path.DirectorySeparatorChar));
            Directory.CreateDirectory(Path.GetDirectoryName(path));
            File.WriteAllText(path, "");
            return Path.GetFullPath(path);
        }

        public static void Register()
        {
            Runner.Add("this process's runtime identifier", () =>
            {
                string rid = (string)Resolver.GetMethod("RuntimeId", BindingFlags.NonPublic | BindingFlags.Static)
                                 .Invoke(null, null);
                Assert.Equal(IntPtr.Size == 8 ? "linux-x64" : null, rid, "RuntimeId");
            });

            // (library, rid, files made, the assembly's folder, expected file or null)
            var cases = new[]
            {
                new { Name = "the package's own layout", Library = "tolvex", Rid = "linux-x64",
                      Files = new[] { "pkg/runtimes/linux-x64/native/libtolvex.so" }, Here = "pkg/lib/netstandard2.0",
                      Want = "pkg/runtimes/linux-x64/native/libtolvex.so" },
                new { Name = "a build's output", Library = "tolvex_card", Rid = "win-x86",
                      Files = new[] { "bin/runtimes/win-x86/native/tolvex_card.dll" }, Here = "bin",
                      Want = "bin/runtimes/win-x86/native/tolvex_card.dll" },
                new { Name = "the output's before the package's", Library = "tolvex", Rid = "win-x64",
                      Files = new[] { "a/b/c/runtimes/win-x64/native/tolvex.dll", "a/runtimes/win-x64/native/tolvex.dll" },
                      Here = "a/b/c", Want = "a/b/c/runtimes/win-x64/native/tolvex.dll" },
                new { Name = "another processor's only", Library = "tolvex", Rid = "win-x86",
                      Files = new[] { "pkg/runtimes/win-x64/native/tolvex.dll" }, Here = "pkg/lib/netstandard2.0",
                      Want = (string)null },
                new { Name = "another system's name only", Library = "tolvex", Rid = "linux-x64",
                      Files = new[] { "pkg/runtimes/linux-x64/native/tolvex.dll" }, Here = "pkg/lib/netstandard2.0",
                      Want = (string)null },
                new { Name = "no identifier", Library = "tolvex", Rid = (string)null,
                      Files = new[] { "pkg/runtimes/linux-x64/native/libtolvex.so" }, Here = "pkg/lib/netstandard2.0",
                      Want = (string)null },
            };
            foreach (var c in cases)
            {
                var k = c;
                Runner.Add("the package's native library: " + k.Name, () =>
                {
                    string root = Path.Combine(Path.GetTempPath(), "tolvex-resolver-" + Guid.NewGuid().ToString("N"));
                    try
                    {
                        foreach (string f in k.Files)
                            Touch(root, f);
                        Directory.CreateDirectory(Path.Combine(root, k.Here));
                        string want = k.Want == null ? null : Path.GetFullPath(Path.Combine(root, k.Want));
                        Assert.Equal(want, Find(k.Library, Path.Combine(root, k.Here), k.Rid), k.Name);
                    }
                    finally
                    {
                        Directory.Delete(root, true);
                    }
                });
            }
        }
    }
}
