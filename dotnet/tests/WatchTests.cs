// DeviceWatch on the platform's own device notices (no device comes or goes
// on the machine the tests run on; the VM tests plug real ones): each device
// present arrives once, none after Stop, and one watch at a time.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;

namespace Tolvex.Tests
{
    internal static class WatchTests
    {
        public static void Register()
        {
            Runner.Add("a watch reports each device present once, then nothing after Stop", () =>
            {
                var got = new List<string>();
                var ids = new List<string>();
                DeviceWatch w = DeviceWatch.Start(x => x.Arrived += (s, e) =>
                {
                    lock (got)
                    {
                        got.Add(e.Device.Name + " " + e.Device.SerialNumber);
                        ids.Add(e.Id);
                    }
                });
                Thread.Sleep(300);
                Assert.Throws<TolvexException>(() => DeviceWatch.Start(null), "a second watch");
                w.Stop();
                int after;
                lock (got)
                    after = got.Count;
                Thread.Sleep(100);
                lock (got)
                {
                    Assert.Equal(after, got.Count, "events after Stop");
                    Assert.Seq(Device.List().Select(d => d.Name + " " + d.SerialNumber), got, "arrivals");
                    Assert.True(ids.All(i => i.Length > 0), "every event has an id");
                }
                w.Stop();
                DeviceWatch.Start(null).Dispose(); // had again once the first stopped
            });
        }
    }
}
