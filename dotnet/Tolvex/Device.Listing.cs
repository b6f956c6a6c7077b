// The serial ports and HID readers present, probed or not (tolvex_list_device_entries).
using System;
using System.Collections.Generic;

namespace Tolvex
{
    /// <summary>The kind of a listed device.</summary>
    public enum DeviceKind
    {
        /// <summary>A serial port.</summary>
        Serial = 1,
        /// <summary>A card reader on USB HID.</summary>
        Hid = 2,
    }

    /// <summary>One reader or serial port found by <see cref="Device.List"/>.</summary>
    public sealed class DeviceEntry
    {
        internal DeviceEntry() { }

        /// <summary>A serial port or a HID reader.</summary>
        public DeviceKind Kind { get; internal set; }

        /// <summary>What to pass to <see cref="Device.Open"/>: "COM3", "/dev/ttyUSB0" or "HID:&lt;path&gt;".</summary>
        public string Name { get; internal set; }

        /// <summary>The device path: "\\.\COM3", "/dev/ttyUSB0", "/dev/hidraw2".</summary>
        public string Path { get; internal set; }

        /// <summary>A friendly name or the product string; "" when not known.</summary>
        public string Description { get; internal set; }

        /// <summary>The Windows hardware id, or the /dev/serial/by-id name; "" when not known.</summary>
        public string HardwareId { get; internal set; }

        /// <summary>The USB serial number; "" when not known.</summary>
        public string SerialNumber { get; internal set; }

        /// <summary>A name that stays the reader's when the system lists the devices in
        /// another order ("hid-sn:A1B2C3", a /dev/serial/by-id path); <see cref="Device.Open"/>
        /// takes it.</summary>
        public string Id { get; internal set; }

        /// <summary>The USB vendor id, null when not known.</summary>
        public int? VendorId { get; internal set; }

        /// <summary>The USB product id, null when not known.</summary>
        public int? ProductId { get; internal set; }

        /// <summary>After a probe: whether the device passed the communication test; null
        /// without a probe.</summary>
        public bool? Answers { get; internal set; }

        /// <summary>After a probe that answered: the device model; else null.</summary>
        public string Model { get; internal set; }

        /// <summary>After a probe that answered: the firmware version; else null.</summary>
        public string Firmware { get; internal set; }

        /// <summary>After a probe that failed: why; else null.</summary>
        public string Problem { get; internal set; }

        internal DeviceEntry Copy()
        {
            return (DeviceEntry)MemberwiseClone();
        }

        /// <summary>The name and the description.</summary>
        /// <returns>The text.</returns>
        public override string ToString()
        {
            return Description.Length > 0 ? Name + " (" + Description + ")" : Name;
        }
    }

    public sealed partial class Device
    {
        // ------------------------------------------------------------ listing

        /// <summary>The serial ports and HID readers present (tolvex_list_device_entries).</summary>
        /// <param name="probe">Whether the library is to probe each device (tolvex_probe:
        /// opened, asked for the communication test, its model and firmware, and closed
        /// again). A reader a Device holds is left alone; its problem says so.</param>
        /// <param name="baud">The baud rate of a probe.</param>
        /// <returns>Serial ports first, then HID readers.</returns>
        public static IList<DeviceEntry> List(bool probe = false, int baud = DefaultBaud)
        {
            List<DeviceEntry> entries = Listed();
            if (!probe)
                return entries.AsReadOnly();
            return entries.ConvertAll(e => Probe(e, baud)).AsReadOnly();
        }

        private static DeviceEntry Probe(DeviceEntry entry, int baud)
        {
            DeviceEntry p = entry.Copy();
            var info = new NativeMethods.ProbeInfo();
            Library.Link(() => NativeMethods.tolvex_probe(entry.Name, (uint)baud, out info));
            p.Answers = info.Answers == 1;
            if (p.Answers == true)
            {
                p.Model = Text.FromNul(info.Model, 0, info.Model.Length);
                p.Firmware = Text.FromNul(info.Firmware, 0, info.Firmware.Length);
            }
            else
            {
                p.Problem = Text.FromNul(info.Problem, 0, info.Problem.Length);
            }
            return p;
        }

        private static List<DeviceEntry> Listed()
        {
            int capacity = 16;
            while (true)
            {
                var all = new NativeMethods.DeviceEntryData[capacity];
                int n = Library.Link(() => NativeMethods.tolvex_list_device_entries(all, all.Length));
                if (n < 0)
                    throw TolvexException.FromCode(n, "tolvex_list_device_entries", "listing the devices");
                if (n > capacity)
                {
                    capacity = n;
                    continue;
                }
                var entries = new List<DeviceEntry>();
                for (int i = 0; i < n; i++)
                    entries.Add(Entry(all[i]));
                return entries;
            }
        }

        internal static DeviceEntry Entry(NativeMethods.DeviceEntryData e)
        {
            NativeMethods.DeviceInfo info = e.Info;
            return new DeviceEntry
            {
                Kind = info.Kind == NativeMethods.DeviceHid ? DeviceKind.Hid : DeviceKind.Serial,
                VendorId = info.VendorId < 0 ? (int?)null : info.VendorId,
                ProductId = info.ProductId < 0 ? (int?)null : info.ProductId,
                Name = Text.Utf8(info.Name),
                Path = Text.Utf8(info.Path),
                Description = Text.Utf8(info.Description),
                HardwareId = Text.Utf8(info.HardwareId),
                SerialNumber = Text.Utf8(info.SerialNumber),
                Id = Text.Utf8(e.Id),
            };
        }
    }
}
