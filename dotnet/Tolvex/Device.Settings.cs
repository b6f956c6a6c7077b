// The device's settings and its single-shot commands (tests, reset, LEDs).
using System;

namespace Tolvex
{
    /// <summary>The coercivity the device writes with.</summary>
    public enum Coercivity
    {
        /// <summary>An answer the binding does not know.</summary>
        Unknown = 0,
        /// <summary>High coercivity ("H").</summary>
        High,
        /// <summary>Low coercivity ("L").</summary>
        Low,
    }

    /// <summary>The device's LEDs, for <see cref="Device.SetLeds"/>.</summary>
    public enum Leds
    {
        /// <summary>All off.</summary>
        Off,
        /// <summary>All on.</summary>
        On,
        /// <summary>The green one on.</summary>
        Green,
        /// <summary>The yellow one on.</summary>
        Yellow,
        /// <summary>The red one on.</summary>
        Red,
    }

    /// <summary>The leading zeros the device writes before the data.</summary>
    public struct LeadingZeros : IEquatable<LeadingZeros>
    {
        /// <summary>The leading zeros of both settings, each 0 to 255.</summary>
        /// <param name="tracks1And3">Of tracks 1 and 3.</param>
        /// <param name="track2">Of track 2.</param>
        public LeadingZeros(int tracks1And3, int track2) : this()
        {
            Tracks1And3 = tracks1And3;
            Track2 = track2;
        }

        /// <summary>The leading zeros of tracks 1 and 3.</summary>
        public int Tracks1And3 { get; private set; }

        /// <summary>The leading zeros of track 2.</summary>
        public int Track2 { get; private set; }

        /// <summary>Whether both settings are equal.</summary>
        /// <param name="other">The other value.</param>
        /// <returns>True when equal.</returns>
        public bool Equals(LeadingZeros other)
        {
            return Tracks1And3 == other.Tracks1And3 && Track2 == other.Track2;
        }

        /// <summary>Whether <paramref name="obj"/> is equal leading zeros.</summary>
        /// <param name="obj">Any object.</param>
        /// <returns>True when equal.</returns>
        public override bool Equals(object obj)
        {
            return obj is LeadingZeros && Equals((LeadingZeros)obj);
        }

        /// <summary>A hash of both settings.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode()
        {
            return Tracks1And3 * 256 + Track2;
        }

        /// <summary>"tracks 1 and 3 61, track 2 22".</summary>
        /// <returns>The text.</returns>
        public override string ToString()
        {
            return "tracks 1 and 3 " + Tracks1And3 + ", track 2 " + Track2;
        }
    }

    public sealed partial class Device
    {
        // ------------------------------------------------------------ settings

        /// <summary>The coercivity the device writes with (tolvex_get_co_status); set to High or
        /// Low (tolvex_set_hico, tolvex_set_loco).</summary>
        /// <exception cref="ArgumentException">Setting Unknown.</exception>
        public Coercivity Coercivity
        {
            get
            {
                return Run(() =>
                {
                    byte status = 0;
                    Call("tolvex_get_co_status", l => NativeMethods.tolvex_get_co_status(l, out status), "coercivity status");
                    return status == 'H' ? Coercivity.High : status == 'L' ? Coercivity.Low : Coercivity.Unknown;
                });
            }
            set
            {
                if (value != Coercivity.High && value != Coercivity.Low)
                    throw new ArgumentException("coercivity: High or Low", "value");
                Run(() =>
                {
                    if (value == Coercivity.High)
                        Call("tolvex_set_hico", NativeMethods.tolvex_set_hico, "setting high coercivity");
                    else
                        Call("tolvex_set_loco", NativeMethods.tolvex_set_loco, "setting low coercivity");
                });
            }
        }

        /// <summary>The leading zeros of tracks 1 and 3, and of track 2
        /// (tolvex_check_leading_zero, tolvex_set_leading_zero); each 0 to 255.</summary>
        /// <exception cref="ArgumentOutOfRangeException">Setting a value outside 0 to 255.</exception>
        public LeadingZeros LeadingZeros
        {
            get
            {
                return Run(() =>
                {
                    int a = 0, b = 0;
                    Call("tolvex_check_leading_zero", l => NativeMethods.tolvex_check_leading_zero(l, out a, out b),
                         "leading zero query");
                    return new LeadingZeros(a, b);
                });
            }
            set
            {
                int a = Byte(value.Tracks1And3, "Tracks1And3"), b = Byte(value.Track2, "Track2");
                Run(() => Call("tolvex_set_leading_zero", l => NativeMethods.tolvex_set_leading_zero(l, a, b),
                               "setting the leading zeros"));
            }
        }

        /// <summary>The firmware version text (tolvex_get_firmware_version).</summary>
        public string Firmware
        {
            get
            {
                return Run(() =>
                {
                    var buf = new byte[NativeMethods.FirmwareBufferSize];
                    Call("tolvex_get_firmware_version", l => NativeMethods.tolvex_get_firmware_version(l, buf),
                         "firmware version query");
                    int n = 8;
                    while (n > 0 && buf[n - 1] == 0)
                        n--;
                    return Text.FromBytes(buf, 0, n);
                });
            }
        }

        /// <summary>The device model character (tolvex_get_device_model), as a string.</summary>
        public string Model
        {
            get
            {
                return Run(() =>
                {
                    byte m = 0;
                    Call("tolvex_get_device_model", l => NativeMethods.tolvex_get_device_model(l, out m), "device model query");
                    return ((char)m).ToString();
                });
            }
        }

        /// <summary>Sends the bits-per-inch selection byte (tolvex_select_bpi).</summary>
        /// <param name="bpi">0 to 255.</param>
        public void SelectBpi(int bpi)
        {
            int v = Byte(bpi, "bpi");
            Run(() => Call("tolvex_select_bpi", l => NativeMethods.tolvex_select_bpi(l, v), "bits per inch selection"));
        }

        /// <summary>Sets the bits per character of the three tracks (tolvex_set_bpc).</summary>
        /// <param name="track1">Track 1's, 0 to 255.</param>
        /// <param name="track2">Track 2's, 0 to 255.</param>
        /// <param name="track3">Track 3's, 0 to 255.</param>
        public void SetBpc(int track1, int track2, int track3)
        {
            int a = Byte(track1, "track1"), b = Byte(track2, "track2"), c = Byte(track3, "track3");
            Run(() => Call("tolvex_set_bpc", l => NativeMethods.tolvex_set_bpc(l, a, b, c), "bits per character setting"));
        }

        /// <summary>The communication test (tolvex_comm_test); throws when the device fails it.</summary>
        public void CommTest()
        {
            Run(() => Call("tolvex_comm_test", NativeMethods.tolvex_comm_test, "communication test"));
        }

        /// <summary>The device's RAM test (tolvex_ram_test).</summary>
        public void RamTest()
        {
            Run(() => Call("tolvex_ram_test", NativeMethods.tolvex_ram_test, "RAM test"));
        }

        /// <summary>Starts the device's sensor test (tolvex_sensor_test).</summary>
        public void SensorTest()
        {
            Run(() => Call("tolvex_sensor_test", NativeMethods.tolvex_sensor_test, "sensor test"));
        }

        /// <summary>Resets the device (tolvex_reset); it stops waiting for a card.</summary>
        public void Reset()
        {
            Run(() => Call("tolvex_reset", NativeMethods.tolvex_reset, "reset"));
        }

        /// <summary>Sets the LEDs.</summary>
        /// <param name="which">All off, all on, or one colour on.</param>
        public void SetLeds(Leds which)
        {
            Func<IntPtr, int> fn;
            switch (which)
            {
            case Tolvex.Leds.Off: fn = NativeMethods.tolvex_all_led_off; break;
            case Tolvex.Leds.On: fn = NativeMethods.tolvex_all_led_on; break;
            case Tolvex.Leds.Green: fn = NativeMethods.tolvex_green_led_on; break;
            case Tolvex.Leds.Yellow: fn = NativeMethods.tolvex_yellow_led_on; break;
            case Tolvex.Leds.Red: fn = NativeMethods.tolvex_red_led_on; break;
            default: throw new ArgumentOutOfRangeException("which", which, "off, on, green, yellow or red");
            }
            Run(() => Call(fn.Method.Name, fn, "LED command"));
        }

        private static int Byte(int v, string what)
        {
            if (v < 0 || v > 255)
                throw new ArgumentOutOfRangeException(what, v, "a value 0 to 255");
            return v;
        }
    }
}
