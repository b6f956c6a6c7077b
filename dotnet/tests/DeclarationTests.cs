// Every P/Invoke declaration of the binding checked against the library's
// own lists: the export is listed in its exports.txt with the stack bytes its
// arguments take under 32-bit stdcall, its convention is StdCall with an
// explicit 8-bit CharSet, each parameter fits the C type of the header's
// prototype, each buffer's SizeConst is the size the header gives it, and
// each struct has the header's fields in their order and, marshalled, the C layout.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;

namespace Tolvex.Tests
{
    internal static class DeclarationTests
    {
        // The buffers a function fills or reads to a size fixed by the header:
        // (function, parameter) -> the header's define.
        private static readonly Dictionary<string, string> BufferSizes = new Dictionary<string, string>
        {
            { "MSR_GetDLL_Ver buf", "MSR_VERSION_BUFFER_SIZE" },
            { "MSR_Get_Firmware_Version version", "MSR_FIRMWARE_BUFFER_SIZE" },
            { "MSR_Get_Read_Data track1", "MSR_TRACK_TEXT_SIZE" },
            { "MSR_Get_Read_Data track2", "MSR_TRACK_TEXT_SIZE" },
            { "MSR_Get_Read_Data track3", "MSR_TRACK_TEXT_SIZE" },
            { "MSR_Get_RawRead_Data raw1", "MSR_RAW_TRACK_SIZE" },
            { "MSR_Get_RawRead_Data raw2", "MSR_RAW_TRACK_SIZE" },
            { "MSR_Get_RawRead_Data raw3", "MSR_RAW_TRACK_SIZE" },
            { "MSR_Raw_Write raw1", "MSR_RAW_TRACK_SIZE" },
            { "MSR_Raw_Write raw2", "MSR_RAW_TRACK_SIZE" },
            { "MSR_Raw_Write raw3", "MSR_RAW_TRACK_SIZE" },
            { "MSR_DecodeTrack text", "MSR_DECODED_TEXT_SIZE" },
            { "MSR_DecodeTrack raw", "MSR_RAW_TRACK_SIZE" },
            { "MSR_EncodeTrack raw", "MSR_ENCODED_TRACK_SIZE" },
            { "tolvex_read track1", "MSR_TRACK_TEXT_SIZE" },
            { "tolvex_read track2", "MSR_TRACK_TEXT_SIZE" },
            { "tolvex_read track3", "MSR_TRACK_TEXT_SIZE" },
            { "tolvex_poll_read track1", "MSR_TRACK_TEXT_SIZE" },
            { "tolvex_poll_read track2", "MSR_TRACK_TEXT_SIZE" },
            { "tolvex_poll_read track3", "MSR_TRACK_TEXT_SIZE" },
            { "tolvex_read_raw raw1", "MSR_RAW_TRACK_SIZE" },
            { "tolvex_read_raw raw2", "MSR_RAW_TRACK_SIZE" },
            { "tolvex_read_raw raw3", "MSR_RAW_TRACK_SIZE" },
            { "tolvex_write_raw raw1", "MSR_RAW_TRACK_SIZE" },
            { "tolvex_write_raw raw2", "MSR_RAW_TRACK_SIZE" },
            { "tolvex_write_raw raw3", "MSR_RAW_TRACK_SIZE" },
            { "tolvex_get_firmware_version version", "MSR_FIRMWARE_BUFFER_SIZE" },
            { "tolvex_last_read_back track1", "MSR_TRACK_TEXT_SIZE" },
            { "tolvex_last_read_back track2", "MSR_TRACK_TEXT_SIZE" },
            { "tolvex_last_read_back track3", "MSR_TRACK_TEXT_SIZE" },
            { "tolvex_last_raw_read_back raw1", "MSR_RAW_TRACK_SIZE" },
            { "tolvex_last_raw_read_back raw2", "MSR_RAW_TRACK_SIZE" },
            { "tolvex_last_raw_read_back raw3", "MSR_RAW_TRACK_SIZE" },
        };

        // The structs of the headers and the binding's declarations of them.
        private static readonly Dictionary<string, string> Structs = new Dictionary<string, string>
        {
            { "CardFormat", "tolvex_card_format" },
            { "CardIso", "tolvex_card_iso" },
            { "CardTrack", "tolvex_card_track" },
            { "CardImageData", "tolvex_card_image" },
            { "DeviceInfo", "tolvex_device_info" },
            { "DeviceEntryData", "tolvex_device_entry" },
            { "ProbeInfo", "tolvex_probe_info" },
        };

        private static readonly string[] StructHeaders = { "include/tolvex.h", "include/tolvex_card.h" };

        // A public header as a host's compiler sees it: the file, then each header of its folder it
        // includes with quotes (tolvex.h includes tolvex_link.h), and theirs, each once.
        private static string HeaderText(string header)
        {
            var seen = new HashSet<string>();
            var text = new StringBuilder();
            var pending = new Queue<string>();
            pending.Enqueue(Path.GetFileName(header));
            string folder = Path.GetDirectoryName(header);
            while (pending.Count > 0)
            {
                string name = pending.Dequeue();
                if (!seen.Add(name))
                    continue;
                string part = File.ReadAllText(Path.Combine(folder, name));
                text.Append(part).Append('\n');
                foreach (Match m in Regex.Matches(part, @"^[ \t]*#[ \t]*include[ \t]*""([^""/\\]+)""", RegexOptions.Multiline))
                    pending.Enqueue(m.Groups[1].Value);
            }
            return text.ToString();
        }

        // The fields of each struct of a header: (C type, array length or 0), one per
        // field, an array of structs as that many fields.
        private static Dictionary<string, List<KeyValuePair<string, int>>> StructFields(string header,
                                                                                   Dictionary<string, int> defines)
        {
            var d = new Dictionary<string, List<KeyValuePair<string, int>>>();
            string text = Regex.Replace(HeaderText(header), @"/\*.*?\*/", " ", RegexOptions.Singleline);
            foreach (Match m in Regex.Matches(text, @"typedef\s+struct\s+(\w+)\s*\{([^}]*)\}\s*\w+\s*;"))
            {
                var fields = new List<KeyValuePair<string, int>>();
                foreach (string f in m.Groups[2].Value.Split(';'))
                {
                    Match fm = Regex.Match(f.Trim(), @"^(.*?)\s*(\w+)\s*(?:\[(\w+)\])?$");
                    if (!fm.Success || f.Trim().Length == 0)
                        continue;
                    string type = Regex.Replace(fm.Groups[1].Value, @"\s+", "");
                    string n = fm.Groups[3].Value;
                    int count = n.Length == 0 ? 0 : char.IsDigit(n[0]) ? int.Parse(n) : defines[n];
                    if (type.StartsWith("tolvex_") && count > 0)
                        for (int i = 0; i < count; i++)
                            fields.Add(new KeyValuePair<string, int>(type, 0));
                    else
                        fields.Add(new KeyValuePair<string, int>(type, count));
                }
                d[m.Groups[1].Value] = fields;
            }
            return d;
        }

        // Whether the declaration has the struct's fields; each fault found is added.
        private static bool CheckStruct(Type t, List<KeyValuePair<string, int>> c, string cName, List<string> faults)
        {
            int before = faults.Count;
            FieldInfo[] fs = t.GetFields(BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic);
            if (fs.Length != c.Count)
            {
                faults.Add(t.Name + ": " + fs.Length + " fields, " + cName + " has " + c.Count);
                return false;
            }
            for (int i = 0; i < fs.Length; i++)
            {
                string type = c[i].Key;
                int count = c[i].Value;
                Type ft = fs[i].FieldType;
                bool ok;
                if (count > 0)
                {
                    var marshal = (MarshalAsAttribute)fs[i].GetCustomAttributes(typeof(MarshalAsAttribute), false).SingleOrDefault();
                    ok = (type == "char" || type == "unsignedchar") && ft == typeof(byte[]) && marshal != null &&
                         marshal.Value == UnmanagedType.ByValArray && marshal.SizeConst == count;
                }
                else if (type == "int")
                    ok = ft == typeof(int);
                else
                {
                    string mapped;
                    ok = Structs.TryGetValue(ft.Name, out mapped) && mapped == type;
                }
                if (!ok)
                    faults.Add(t.Name + "." + fs[i].Name + ": not the " + type + (count > 0 ? "[" + count + "]" : "") +
                               " of " + cName);
            }
            return faults.Count == before;
        }

        // The C layout of a struct of the headers: (offset of each field, size, alignment).
        // Its fields are ints, char arrays and structs of the same kind, which every target
        // of the library (32-bit and 64-bit Windows, Linux) lays out alike: an int takes 4
        // bytes on a multiple of 4, a char 1 byte anywhere, a struct is padded to its
        // strictest member.
        private static Tuple<List<int>, int, int> CLayout(string cName,
                                                          Dictionary<string, List<KeyValuePair<string, int>>> all)
        {
            var offsets = new List<int>();
            int at = 0, align = 1;
            foreach (KeyValuePair<string, int> f in all[cName])
            {
                int size, a;
                if (f.Value > 0)
                {
                    size = f.Value;
                    a = 1;
                }
                else if (f.Key == "int")
                {
                    size = 4;
                    a = 4;
                }
                else if (all.ContainsKey(f.Key))
                {
                    Tuple<List<int>, int, int> inner = CLayout(f.Key, all);
                    size = inner.Item2;
                    a = inner.Item3;
                }
                else
                    throw new InvalidOperationException(cName + "." + f.Key + ": a type the layout check does not know");
                at = (at + a - 1) / a * a;
                offsets.Add(at);
                at += size;
                align = Math.Max(align, a);
            }
            return Tuple.Create(offsets, (at + align - 1) / align * align, align);
        }

        // The declaration's marshalled offsets and size against the C layout (the fields
        // being right, a fault here is the declaration's packing or layout kind).
        private static void CheckLayout(Type t, string cName, Dictionary<string, List<KeyValuePair<string, int>>> all,
                                        List<string> faults)
        {
            Tuple<List<int>, int, int> c = CLayout(cName, all);
            // An array of structs in C is that many fields here, as in CheckStruct.
            FieldInfo[] fs = t.GetFields(BindingFlags.Instance | BindingFlags.Public | BindingFlags.NonPublic);
            for (int i = 0; i < fs.Length; i++)
            {
                int offset = Marshal.OffsetOf(t, fs[i].Name).ToInt32();
                if (offset != c.Item1[i])
                    faults.Add(t.Name + "." + fs[i].Name + ": at byte " + offset + ", " + cName + "'s field at " +
                               c.Item1[i]);
            }
            int size = Marshal.SizeOf(t);
            if (size != c.Item2)
                faults.Add(t.Name + ": " + size + " bytes, " + cName + " has " + c.Item2);
        }

        private sealed class Prototype
        {
            public string Name;
            public string Returns;
            public List<KeyValuePair<string, string>> Params; // (C type, name)
        }

        private static Dictionary<string, int> Exports(string path)
        {
            var d = new Dictionary<string, int>();
            foreach (string line in File.ReadAllLines(path))
            {
                string l = line.Trim();
                if (l.Length == 0 || l.StartsWith("#"))
                    continue;
                string[] w = l.Split(new[] { ' ', '\t' }, StringSplitOptions.RemoveEmptyEntries);
                d[w[0]] = int.Parse(w[1]);
            }
            return d;
        }

        private static Dictionary<string, Prototype> Prototypes(string header)
        {
            var d = new Dictionary<string, Prototype>();
            string text = Regex.Replace(HeaderText(header), @"/\*.*?\*/", " ", RegexOptions.Singleline);
            foreach (Match m in Regex.Matches(text, @"TOLVEX_\w*API\s+([\w\s\*]+?)\s*TOLVEX_CALL\s+(\w+)\s*\(([^)]*)\)\s*;"))
            {
                var p = new Prototype
                {
                    Name = m.Groups[2].Value,
                    Returns = Regex.Replace(m.Groups[1].Value.Trim(), @"\s+", " "),
                    Params = new List<KeyValuePair<string, string>>(),
                };
                string args = Regex.Replace(m.Groups[3].Value, @"\s+", " ").Trim();
                if (args != "void")
                    foreach (string a in args.Split(','))
                    {
                        Match pm = Regex.Match(a.Trim(), @"^(.*?)(\w+)$");
                        p.Params.Add(new KeyValuePair<string, string>(pm.Groups[1].Value.Replace(" ", ""), pm.Groups[2].Value));
                    }
                d[p.Name] = p;
            }
            return d;
        }

        private static Dictionary<string, int> Defines(string header)
        {
            var d = new Dictionary<string, int>();
            foreach (Match m in Regex.Matches(HeaderText(header), @"#define\s+(\w+)\s+\(?(-?\d+)\)?"))
                d[m.Groups[1].Value] = int.Parse(m.Groups[2].Value);
            return d;
        }

        // Bytes a parameter takes on the 32-bit stack.
        private static int StackBytes(Type t)
        {
            if (t == typeof(long) || t == typeof(ulong) || t == typeof(double))
                return 8;
            return 4; // int, uint, pointers, arrays, strings, delegates, IntPtr, ref/out
        }

        // Whether a C# parameter can stand for the C type.
        private static bool Fits(string c, ParameterInfo p)
        {
            Type t = p.ParameterType;
            bool byRef = t.IsByRef;
            Type e = byRef ? t.GetElementType() : t;
            switch (c)
            {
            case "int": return t == typeof(int);
            case "unsignedint": return t == typeof(uint);
            case "int*": return byRef && e == typeof(int);
            case "unsignedchar*":
            case "constunsignedchar*": return (byRef && e == typeof(byte)) || t == typeof(byte[]);
            case "char*": return t == typeof(byte[]);
            case "constchar*": return t == typeof(byte[]) || t == typeof(string);
            case "void*": return t == typeof(IntPtr);
            // A link is a pointer the binding never looks into; tolvex_open fills one in.
            case "tolvex_link*": return t == typeof(IntPtr);
            case "tolvex_link**": return byRef && e == typeof(IntPtr);
            case "tolvex_trace_fn":
            case "tolvex_watch_fn": return typeof(Delegate).IsAssignableFrom(t);
            default:
                // Pointers to the libraries' structs: a block of the binding's own, or the binding's
                // declaration of that struct, by reference or as an array.
                if (!c.EndsWith("*"))
                    return false;
                if (t == typeof(IntPtr))
                    return true;
                Type s = byRef ? e : t.IsArray ? t.GetElementType() : null;
                string mapped;
                return s != null && Structs.TryGetValue(s.Name, out mapped) &&
                       mapped == Regex.Replace(c, @"^const|\*$", "");
            }
        }

        // The faults in one class of declarations; empty when every declaration is right.
        public static List<string> Check(Type declarations, string sourceDir)
        {
            var libraries = new Dictionary<string, string[]>
            {
                { "tolvex", new[] { "api/exports.txt", "include/tolvex.h" } },
                { "tolvex_card", new[] { "card/exports.txt", "include/tolvex_card.h" } },
            };
            var faults = new List<string>();
            int checkedCount = 0;
            foreach (MethodInfo m in declarations.GetMethods(BindingFlags.Static | BindingFlags.NonPublic | BindingFlags.Public))
            {
                if ((m.Attributes & MethodAttributes.PinvokeImpl) == 0)
                    continue;
                var import = (DllImportAttribute)m.GetCustomAttributes(typeof(DllImportAttribute), false).Single();
                string entry = import.EntryPoint ?? m.Name;
                string[] files;
                if (!libraries.TryGetValue(import.Value, out files))
                {
                    faults.Add(entry + ": library \"" + import.Value + "\" is not one of the project's");
                    continue;
                }
                var exports = Exports(Path.Combine(sourceDir, files[0]));
                var prototypes = Prototypes(Path.Combine(sourceDir, files[1]));
                var defines = Defines(Path.Combine(sourceDir, files[1]));
                checkedCount++;
                int listed;
                if (!exports.TryGetValue(entry, out listed))
                {
                    faults.Add(entry + ": not in " + files[0]);
                    continue;
                }
                ParameterInfo[] ps = m.GetParameters();
                int bytes = ps.Sum(p => StackBytes(p.ParameterType));
                if (bytes != listed)
                    faults.Add(entry + ": arguments take " + bytes + " bytes on the 32-bit stack, " + files[0] + " says " + listed);
                if (import.CallingConvention != CallingConvention.StdCall)
                    faults.Add(entry + ": calling convention " + import.CallingConvention + ", not StdCall");
                if (import.CharSet != CharSet.Ansi)
                    faults.Add(entry + ": CharSet " + import.CharSet + ", not Ansi");
                Prototype proto;
                if (!prototypes.TryGetValue(entry, out proto))
                {
                    faults.Add(entry + ": no prototype in " + files[1]);
                    continue;
                }
                // A text the library keeps comes back as IntPtr: a string return would be freed.
                Type r = m.ReturnType;
                bool returns = proto.Returns == "int" ? r == typeof(int)
                               : proto.Returns == "unsigned int" ? r == typeof(uint)
                               : proto.Returns == "void" ? r == typeof(void)
                               : proto.Returns.EndsWith("*") && r == typeof(IntPtr);
                if (!returns)
                    faults.Add(entry + ": returns " + r.Name + ", the header's " + proto.Returns);
                if (proto.Params.Count != ps.Length)
                {
                    faults.Add(entry + ": " + ps.Length + " parameters, the header has " + proto.Params.Count);
                    continue;
                }
                for (int i = 0; i < ps.Length; i++)
                {
                    string cType = proto.Params[i].Key, cName = proto.Params[i].Value;
                    if (!Fits(cType, ps[i]))
                        faults.Add(entry + ": parameter " + cName + " is " + ps[i].ParameterType.Name + ", the header's is " + cType);
                    if (ps[i].ParameterType != typeof(byte[]))
                        continue;
                    var marshal = (MarshalAsAttribute)ps[i].GetCustomAttributes(typeof(MarshalAsAttribute), false).SingleOrDefault();
                    int declared = marshal == null ? 0 : marshal.SizeConst;
                    string define;
                    if (BufferSizes.TryGetValue(entry + " " + cName, out define))
                    {
                        if (declared != defines[define])
                            faults.Add(entry + ": buffer " + cName + " of " + declared + " bytes, " + define + " is " + defines[define]);
                    }
                    else if (!cType.StartsWith("const") && !ps.Any(q => q.Name.EndsWith("Size") || q.Name == "length"))
                        faults.Add(entry + ": buffer " + cName + " has no size the header fixes or the call passes");
                }
            }
            foreach (Type nested in declarations.GetNestedTypes(BindingFlags.Public | BindingFlags.NonPublic))
            {
                if (!nested.IsValueType || nested.IsEnum)
                    continue;
                string cName;
                if (!Structs.TryGetValue(nested.Name, out cName))
                {
                    faults.Add(nested.Name + ": not a struct of the headers");
                    continue;
                }
                var all = new Dictionary<string, List<KeyValuePair<string, int>>>();
                foreach (string h in StructHeaders)
                {
                    string header = Path.Combine(sourceDir, h);
                    foreach (var kv in StructFields(header, Defines(header)))
                        all[kv.Key] = kv.Value;
                }
                if (!all.ContainsKey(cName))
                    faults.Add(nested.Name + ": " + cName + " is not in " + string.Join(" or ", StructHeaders));
                else if (CheckStruct(nested, all[cName], cName, faults))
                    CheckLayout(nested, cName, all, faults);
            }
            if (checkedCount == 0)
                faults.Add(declarations.Name + ": no P/Invoke declaration found");
            return faults;
        }

        public static void Register(string sourceDir)
        {
            Runner.Add("every P/Invoke declaration matches the exports and the header", () =>
            {
                Type t = typeof(Device).Assembly.GetType("Tolvex.NativeMethods", true);
                List<string> faults = Check(t, sourceDir);
                Assert.True(faults.Count == 0, string.Join("\n  ", new[] { "declarations:" }.Concat(faults)));
            });

            Runner.Add("the declaration check finds a struct laid out otherwise than in C", () =>
            {
                List<string> faults = Check(typeof(PlantedLayout), sourceDir);
                Assert.Seq(new[]
                           {
                               "CardFormat.EndSentinel: at byte 8, tolvex_card_format's field at 12",
                               "CardFormat.StartSentinel: at byte 12, tolvex_card_format's field at 8",
                               "ProbeInfo: 275 bytes, tolvex_probe_info has 276",
                               "tolvex_probe: parameter out is DeviceInfo&, the header's is tolvex_probe_info*",
                           }, faults.OrderBy(f => f, StringComparer.Ordinal), "faults");
            });

            Runner.Add("the declaration check finds a planted fault", () =>
            {
                List<string> faults = Check(typeof(Planted), sourceDir);
                Assert.Seq(new[]
                           {
                               "CardFormat: 3 fields, tolvex_card_format has 4",
                               "CardTrack.Text: not the char[122] of tolvex_card_track",
                               "MSR_CommTest: calling convention Cdecl, not StdCall",
                               "MSR_Get_Read_Data: buffer track2 of 121 bytes, MSR_TRACK_TEXT_SIZE is 122",
                               "MSR_Set_BPC: 2 parameters, the header has 3",
                               "MSR_Set_BPC: arguments take 8 bytes on the 32-bit stack, api/exports.txt says 12",
                               "tolvex_result_text: returns String, the header's const char*",
                           }, faults.OrderBy(f => f, StringComparer.Ordinal), "faults");
            });
        }

        // Structs with the header's fields and another layout, and a pointer to another
        // struct; never called.
        private static class PlantedLayout
        {
            [DllImport("tolvex", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
            internal static extern int tolvex_probe(string name, uint baudRate, out DeviceInfo info);

            [StructLayout(LayoutKind.Sequential)]
            internal struct DeviceInfo
            {
                public int Kind, VendorId, ProductId;
                [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)] public byte[] Name;
                [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)] public byte[] Path;
                [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)] public byte[] Description;
                [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)] public byte[] HardwareId;
                [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)] public byte[] SerialNumber;
            }

            [StructLayout(LayoutKind.Sequential, Pack = 1)]
            internal struct ProbeInfo
            {
                public int Answers, Result;
                [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] Model;
                [MarshalAs(UnmanagedType.ByValArray, SizeConst = 9)] public byte[] Firmware;
                [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)] public byte[] Problem;
            }

            [StructLayout(LayoutKind.Explicit)]
            internal struct CardFormat
            {
                [FieldOffset(0)] public int Width;
                [FieldOffset(4)] public int Parity;
                [FieldOffset(12)] public int StartSentinel;
                [FieldOffset(8)] public int EndSentinel;
            }
        }

        // Declarations with one fault each, never called.
        private static class Planted
        {
            [DllImport("tolvex", CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
            internal static extern int MSR_CommTest();

            [DllImport("tolvex", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
            internal static extern int MSR_Get_Read_Data(
                [MarshalAs(UnmanagedType.LPArray, SizeConst = 122)] byte[] track1,
                [MarshalAs(UnmanagedType.LPArray, SizeConst = 121)] byte[] track2,
                [MarshalAs(UnmanagedType.LPArray, SizeConst = 122)] byte[] track3);

            [DllImport("tolvex", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
            internal static extern int MSR_Set_BPC(int track1, int track2);

            [DllImport("tolvex", CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
            internal static extern string tolvex_result_text(int code);

            [StructLayout(LayoutKind.Sequential)]
            internal struct CardFormat
            {
                public int Width, Parity, StartSentinel;
            }

            [StructLayout(LayoutKind.Sequential)]
            internal struct CardTrack
            {
                public int HasText;
                public int TextLength;
                [MarshalAs(UnmanagedType.ByValArray, SizeConst = 121)] public byte[] Text;
                public int HasRaw;
                public int RawLength;
                [MarshalAs(UnmanagedType.ByValArray, SizeConst = 255)] public byte[] Raw;
                public int HasFormat;
                public CardFormat Format;
            }
        }
    }
}
