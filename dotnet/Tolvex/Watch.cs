// Readers and serial ports as they arrive and leave (tolvex_watch_start).
using System;
using System.Runtime.InteropServices;

namespace Tolvex
{
    /// <summary>One event of a <see cref="DeviceWatch"/>.</summary>
    public sealed class DeviceEventArgs : EventArgs
    {
        internal DeviceEventArgs(bool arrived, DeviceEntry device, string id)
        {
            Arrived = arrived;
            Device = device;
            Id = id;
        }

        /// <summary>true when the device arrived, false when it left.</summary>
        public bool Arrived { get; private set; }

        /// <summary>The device as the listing describes it; a departure carries the
        /// description its arrival had.</summary>
        public DeviceEntry Device { get; private set; }

        /// <summary>The device's stable id (a USB serial number with its transport, a
        /// by-id path, ...): the same after a replug on another node.</summary>
        public string Id { get; private set; }
    }

    /// <summary>
    /// Watches readers and serial ports come and go: first <see cref="Arrived"/> for
    /// each device present (as <see cref="Device.List"/> gives them), then
    /// <see cref="Arrived"/> or <see cref="Left"/> for each card reader on USB HID and
    /// each serial port on USB as the system reports it. The events are raised on a
    /// thread of the library's own; a handler should be short (events that come
    /// meanwhile wait). One watch runs per process; <see cref="Stop"/> (or Dispose)
    /// ends it, and once it returns no event is raised. A handler may call Stop.
    /// </summary>
    public sealed class DeviceWatch : IDisposable
    {
        private static readonly object Gate = new object();
        private readonly NativeMethods.WatchFn callback; // kept alive while the watch runs
        private bool stopped;

        /// <summary>A device arrived.</summary>
        public event EventHandler<DeviceEventArgs> Arrived;

        /// <summary>A device left.</summary>
        public event EventHandler<DeviceEventArgs> Left;

        private DeviceWatch()
        {
            callback = OnEvent;
        }

        /// <summary>Starts a watch. Attach the handlers in <paramref name="attach"/>,
        /// which runs before the first event can come.</summary>
        /// <exception cref="TolvexException">A watch runs already, or the system gives
        /// no device notices.</exception>
        public static DeviceWatch Start(Action<DeviceWatch> attach)
        {
            var w = new DeviceWatch();
            if (attach != null)
                attach(w);
            if (NativeMethods.tolvex_watch_start(w.callback, IntPtr.Zero) != 1)
                throw new TolvexException(
                    "cannot watch for devices: a watch runs already, or this system gives no device notices");
            return w;
        }

        private void OnEvent(IntPtr context, int ev, IntPtr info)
        {
            try
            {
                // The info is the first member of a tolvex_device_entry: its id follows.
                var data = (NativeMethods.DeviceEntryData)Marshal.PtrToStructure(info, typeof(NativeMethods.DeviceEntryData));
                DeviceEntry entry = Device.Entry(data);
                var args = new DeviceEventArgs(ev == NativeMethods.Arrived, entry, entry.Id);
                EventHandler<DeviceEventArgs> handler = args.Arrived ? Arrived : Left;
                if (handler != null)
                    handler(this, args);
            }
            catch (Exception)
            {
                // an exception must not unwind through the library
            }
        }

        /// <summary>Ends the watch; once it returns no event is raised. Safe to call twice,
        /// and from a handler.</summary>
        public void Stop()
        {
            lock (Gate)
            {
                if (stopped)
                    return;
                stopped = true;
            }
            NativeMethods.tolvex_watch_stop();
            GC.KeepAlive(callback);
        }

        /// <summary>Stops the watch.</summary>
        public void Dispose()
        {
            Stop();
        }
    }
}
