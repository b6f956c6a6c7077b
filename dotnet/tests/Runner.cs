// A small test runner: each test is a named action, a table of cases is a
// loop of named actions. Prints one line per failure and, last, "N passed,
// N failed"; exits 1 when any failed. Arguments: substrings of the test
// names to run (none: all).
using System;
using System.Collections.Generic;
using System.Linq;

namespace Tolvex.Tests
{
    internal sealed class AssertionException : Exception
    {
        public AssertionException(string message) : base(message) { }
    }

    internal static class Assert
    {
        public static void True(bool condition, string what)
        {
            if (!condition)
                throw new AssertionException(what);
        }

        public static void Equal<T>(T expected, T actual, string what = "value")
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new AssertionException(what + ": expected " + Show(expected) + ", got " + Show(actual));
        }

        public static void Seq<T>(IEnumerable<T> expected, IEnumerable<T> actual, string what = "sequence")
        {
            if (!expected.SequenceEqual(actual))
                throw new AssertionException(what + ": expected [" + string.Join(", ", expected.Select(Show)) +
                                             "], got [" + string.Join(", ", actual.Select(Show)) + "]");
        }

        // The exception of type E (or a subclass) that action throws; a task's
        // exception is unwrapped.
        public static E Throws<E>(Action action, string what = null) where E : Exception
        {
            try
            {
                action();
            }
            catch (Exception e)
            {
                Exception inner = e is AggregateException && e.InnerException != null ? e.InnerException : e;
                var match = inner as E;
                if (match != null)
                    return match;
                throw new AssertionException((what ?? "call") + ": expected " + typeof(E).Name + ", got " +
                                             inner.GetType().Name + ": " + inner.Message);
            }
            throw new AssertionException((what ?? "call") + ": expected " + typeof(E).Name + ", nothing thrown");
        }

        private static string Show<T>(T v)
        {
            object o = v;
            if (o == null)
                return "null";
            if (o is string)
                return "\"" + o + "\"";
            var b = o as byte[];
            if (b != null)
                return BitConverter.ToString(b);
            return o.ToString();
        }
    }

    internal static class Runner
    {
        private static readonly List<KeyValuePair<string, Action>> tests = new List<KeyValuePair<string, Action>>();

        public static void Add(string name, Action test)
        {
            tests.Add(new KeyValuePair<string, Action>(name, test));
        }

        public static int Run(string[] filters, Action beforeEach)
        {
            int passed = 0, failed = 0;
            foreach (var t in tests)
            {
                if (filters.Length > 0 && !filters.Any(f => t.Key.Contains(f)))
                    continue;
                try
                {
                    if (beforeEach != null)
                        beforeEach();
                    t.Value();
                    passed++;
                }
                catch (Exception e)
                {
                    failed++;
                    Console.WriteLine("FAIL " + t.Key + ": " + (e is AssertionException ? e.Message : e.ToString()));
                }
            }
            Console.WriteLine(passed + " passed, " + failed + " failed");
            return failed == 0 && passed > 0 ? 0 : 1;
        }
    }
}
