// dotnet/README.md's example, compiled and run against the emulator, prints
// what the README shows.
using System;
using System.Diagnostics;
using System.IO;
using System.Text.RegularExpressions;

namespace Tolvex.Tests
{
    internal static class ReadmeTests
    {
        public static void Register(string source)
        {
            Runner.Add("the README example prints what the README shows", () =>
            {
                string readme = File.ReadAllText(Path.Combine(source, "dotnet", "README.md"));
                string code = Regex.Match(readme, "```csharp\n(.*?)```", RegexOptions.Singleline).Groups[1].Value;
                string shown = Regex.Match(readme, "```text\n(.*?)```", RegexOptions.Singleline).Groups[1].Value;
                Assert.True(code.Contains("Device.Open(\"auto\")") && shown.Length > 0, "the example and its output");
                code = code.Replace("Device.Open(\"auto\")", "Device.Open(\"" + Emulator.Port + "\")");

                string work = Path.Combine(Path.GetTempPath(), "tolvex-dotnet-readme-" + Guid.NewGuid().ToString("N"));
                Directory.CreateDirectory(work);
                try
                {
                    string assembly = typeof(Device).Assembly.Location;
                    foreach (string f in new[] { assembly, assembly + ".config" })
                        File.Copy(f, Path.Combine(work, Path.GetFileName(f)));
                    File.WriteAllText(Path.Combine(work, "ReadCard.cs"), code);
                    string mcs = Environment.GetEnvironmentVariable("TOLVEX_MCS") ?? "mcs";
                    Run(mcs, "-nologo -r:Tolvex.dll -out:ReadCard.exe ReadCard.cs", work);
                    string mono = Environment.GetEnvironmentVariable("TOLVEX_MONO") ?? "mono";
                    string printed = Run(mono, "ReadCard.exe", work).Replace(Emulator.Port, "/tmp/ttyEMU");
                    Assert.Equal(shown, printed, "printed");
                    Assert.True(File.ReadAllText(Path.Combine(work, "card.json")).Contains("\"format\": 1"), "card.json");
                }
                finally
                {
                    Directory.Delete(work, true);
                }
            });
        }

        private static string Run(string program, string arguments, string dir)
        {
            var start = new ProcessStartInfo(program, arguments)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
                WorkingDirectory = dir,
            };
            using (Process p = Process.Start(start))
            {
                string output = p.StandardOutput.ReadToEnd();
                string errors = p.StandardError.ReadToEnd();
                Assert.True(p.WaitForExit(60000), program + " " + arguments + ": still running after 60 s");
                Assert.True(p.ExitCode == 0, program + " " + arguments + " exited with " + p.ExitCode + ": " + output + errors);
                return output;
            }
        }
    }
}
