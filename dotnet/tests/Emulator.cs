// The emulator that tests/e2e/run-e2e.sh starts: its data terminal in
// TOLVEX_E2E_PORT, its control terminal in TOLVEX_E2E_CONTROL.
using System;
using System.Diagnostics;
using System.IO;
using System.Text;

namespace Tolvex.Tests
{
    internal static class Emulator
    {
        public static readonly string[] Sample =
        {
            "%B4000001234567899^SAMPLE/CARD^2912101?",
            ";4000001234567899=2912101?",
            ";011234567890123456789=1234?",
        };

        // Apart for each direction: one stream's buffer shared by both would send
        // back what it read.
        private static FileStream requests, answers;

        public static string Port { get; private set; }

        public static void Start()
        {
            Port = Environment.GetEnvironmentVariable("TOLVEX_E2E_PORT");
            string path = Environment.GetEnvironmentVariable("TOLVEX_E2E_CONTROL");
            if (string.IsNullOrEmpty(Port) || string.IsNullOrEmpty(path))
                throw new InvalidOperationException(
                    "TOLVEX_E2E_PORT and TOLVEX_E2E_CONTROL name no emulator: run through tests/e2e/run-e2e.sh");
            // Raw, without echo: an echoed answer would come back to the emulator as a request.
            var stty = Process.Start(new ProcessStartInfo("stty", "-F " + path + " raw -echo") { UseShellExecute = false });
            stty.WaitForExit();
            if (stty.ExitCode != 0)
                throw new InvalidOperationException("stty " + path + " failed");
            requests = new FileStream(path, FileMode.Open, FileAccess.Write, FileShare.ReadWrite, 1);
            answers = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.ReadWrite, 1);
        }

        // Sends one control request; fails unless the answer is "ok".
        public static void Control(string line)
        {
            byte[] b = Encoding.UTF8.GetBytes(line + "\n");
            lock (requests)
            {
                requests.Write(b, 0, b.Length);
                requests.Flush();
                Answer(line);
            }
        }

        private static void Answer(string line)
        {
            var answer = new StringBuilder();
            while (true)
            {
                int c = answers.ReadByte();
                if (c < 0 || c == '\n')
                    break;
                answer.Append((char)c);
            }
            string a = answer.ToString().Trim();
            if (a != "ok")
                throw new AssertionException("emulator refused \"" + line + "\": " + a);
        }

        // A card image document with these track texts (null: blank).
        public static string CardJson(params string[] tracks)
        {
            var s = new StringBuilder("{\"format\": 1, \"tracks\": [");
            for (int i = 0; i < tracks.Length; i++)
            {
                s.Append(i > 0 ? ", " : "");
                if (tracks[i] == null)
                    s.Append("null");
                else
                    s.Append("{\"text\": \"").Append(tracks[i].Replace("\\", "\\\\").Replace("\"", "\\\"")).Append("\"}");
            }
            return s.Append("]}").ToString();
        }

        // Puts a card with these texts into the emulator.
        public static void Load(params string[] tracks)
        {
            Control("card " + CardJson(tracks));
        }

        // Every test starts from here: no fault, the sample card present and
        // swiped as soon as an operation waits for it.
        public static void Fresh()
        {
            Control("fault none");
            Load(Sample);
            Control("card-present on");
        }
    }
}
