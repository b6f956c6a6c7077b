// The shared JSON tables under tests/data as plain values: objects as
// dictionaries, arrays as lists, strings, doubles, bools and null; read with
// the runtime's own JSON reader (System.Runtime.Serialization).
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Runtime.Serialization.Json;
using System.Xml;

namespace Tolvex.Tests
{
    internal static class Json
    {
        public static object Load(string path)
        {
            return Parse(File.ReadAllBytes(path));
        }

        public static object Parse(byte[] json)
        {
            using (XmlDictionaryReader r = JsonReaderWriterFactory.CreateJsonReader(json, XmlDictionaryReaderQuotas.Max))
            {
                var doc = new XmlDocument();
                doc.Load(r);
                return Value(doc.DocumentElement);
            }
        }

        private static object Value(XmlElement e)
        {
            switch (e.GetAttribute("type"))
            {
            case "object":
                var d = new Dictionary<string, object>();
                foreach (XmlNode n in e.ChildNodes)
                {
                    var m = n as XmlElement;
                    if (m == null)
                        continue;
                    // A key that is no XML name comes as <a:item item="key">.
                    string key = m.LocalName == "item" && m.HasAttribute("item") ? m.GetAttribute("item") : m.LocalName;
                    d[key] = Value(m);
                }
                return d;
            case "array":
                var l = new List<object>();
                foreach (XmlNode n in e.ChildNodes)
                    if (n is XmlElement)
                        l.Add(Value((XmlElement)n));
                return l;
            case "number": return double.Parse(e.InnerText, CultureInfo.InvariantCulture);
            case "boolean": return e.InnerText == "true";
            case "null": return null;
            default: return e.InnerText;
            }
        }
    }
}
