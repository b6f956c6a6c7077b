using System;
using System.Runtime.InteropServices;

namespace Tolvex
{
    /// <summary>
    /// The driver library's exports as declared in include/tolvex.h. Every
    /// function is stdcall (the 32-bit DLL's convention; on 64-bit Windows and
    /// on Linux the platform's one convention, which StdCall names there too).
    /// Text arguments are 8-bit (CharSet.Ansi); every buffer parameter names
    /// the size the header gives it in SizeConst, and the binding allocates
    /// exactly that. The library name "tolvex" is tolvex.dll on Windows and is
    /// mapped to libtolvex.so.2 by Tolvex.dll.config under Mono; a package's
    /// copies in runtimes/RID/native come first (NativeResolver).
    /// </summary>
    internal static class NativeMethods
    {
        internal const string Library = "tolvex";

        // Before the first call: the copies a NuGet package carries in
        // runtimes/RID/native are found (NativeResolver).
        static NativeMethods()
        {
            NativeResolver.Register();
        }

        internal const int MSR_OK = 48;
        internal const int VersionBufferSize = 33;  // MSR_VERSION_BUFFER_SIZE
        internal const int FirmwareBufferSize = 9;  // MSR_FIRMWARE_BUFFER_SIZE
        internal const int TrackTextSize = 122;     // MSR_TRACK_TEXT_SIZE
        internal const int RawTrackSize = 256;      // MSR_RAW_TRACK_SIZE
        internal const int DecodedTextSize = 256;   // MSR_DECODED_TEXT_SIZE
        internal const int EncodedTrackSize = 129;  // MSR_ENCODED_TRACK_SIZE
        internal const int WriteTextMax = 500;      // MSR_WRITE_TEXT_MAX
        internal const int RawWriteMax = 497;       // MSR_RAW_WRITE_MAX
        internal const int NameSize = 256;          // TOLVEX_NAME_SIZE
        internal const int OpenErrorSize = 512;
        internal const int DeviceSerial = 1;        // TOLVEX_DEVICE_SERIAL
        internal const int DeviceHid = 2;           // TOLVEX_DEVICE_HID

        private const CallingConvention Call = CallingConvention.StdCall;
        private const CharSet Chars = CharSet.Ansi;

        // ------------------------------------------------------------ link
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_GetDLL_Ver(
            [Out, MarshalAs(UnmanagedType.LPArray, SizeConst = VersionBufferSize)] byte[] buf);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern uint tolvex_version();

        // Static texts of the library: read, never freed (no string return).
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern IntPtr tolvex_result_name(int code);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern IntPtr tolvex_result_text(int code);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_InitComm([MarshalAs(UnmanagedType.LPStr)] string portName,
                                                uint baudRate);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern void MSR_ExitComm();

        // ------------------------------------------------- send-only commands
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Reset();
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Read();
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Raw_Read();
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Erase(int tracks);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_All_LED_Off();
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_All_LED_On();
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Green_LED_On();
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Yellow_LED_On();
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Red_LED_On();
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Sensor_Test();

        // ------------------------------------------------ fixed-reply commands
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_CommTest();
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Ram_Test();
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Set_Leading_Zero(int track13, int track2);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Check_Leading_Zero(out int track13, out int track2);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Select_BPI(int bpi);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Set_BPC(int track1, int track2, int track3);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Set_HiCo();
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Set_LoCo();
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Get_CoStatus(out byte status);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Get_Device_Model(out byte model);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Get_Firmware_Version(
            [Out, MarshalAs(UnmanagedType.LPArray, SizeConst = FirmwareBufferSize)] byte[] version);

        // -------------------------------------------------------- card writing
        // Track texts go as NUL-terminated 8-bit bytes, unchanged (inputs of
        // their own length: no SizeConst).
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Write(
            [In, MarshalAs(UnmanagedType.LPArray)] byte[] track1,
            [In, MarshalAs(UnmanagedType.LPArray)] byte[] track2,
            [In, MarshalAs(UnmanagedType.LPArray)] byte[] track3);

        // The library rewrites byte 0 of each buffer: the binding passes buffers of its own.
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Raw_Write(
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw1,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw2,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw3);

        // ---------------------------------------------------- result retrieval
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Get_Write_Erase_Status();

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Get_Read_Data(
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = TrackTextSize)] byte[] track1,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = TrackTextSize)] byte[] track2,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = TrackTextSize)] byte[] track3);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_Get_RawRead_Data(
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw1,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw2,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw3);

        // --------------------------------------------------------- track codec
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_DecodeTrack(
            [Out, MarshalAs(UnmanagedType.LPArray, SizeConst = DecodedTextSize)] byte[] text,
            [In, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw,
            int width, int parity, int startSentinel, int endSentinel);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int MSR_EncodeTrack(
            [In, MarshalAs(UnmanagedType.LPArray)] byte[] text,
            [Out, MarshalAs(UnmanagedType.LPArray, SizeConst = EncodedTrackSize)] byte[] raw,
            int width, int parity, int startSentinel, int endSentinel);

        // ----------------------------------------------------------- additions
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_list_devices(IntPtr devices, int capacity);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_last_open_error(
            [Out, MarshalAs(UnmanagedType.LPArray, SizeConst = OpenErrorSize)] byte[] text,
            int textSize);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_open_hid([MarshalAs(UnmanagedType.LPStr)] string path);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_trace_file([MarshalAs(UnmanagedType.LPStr)] string path,
                                                     int flags);

        /// <summary>The library's trace callback: one line, without newline.</summary>
        [UnmanagedFunctionPointer(Call, CharSet = Chars)]
        internal delegate void TraceFn(IntPtr context, [MarshalAs(UnmanagedType.LPStr)] string line);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_trace_callback(TraceFn fn, IntPtr context, int flags);

        // ---------------------------------------------------------------- links
        // A tolvex_link* is an IntPtr the binding never looks into. These calls
        // run without the binding's lock: the library serializes the calls on
        // one link, and different links run at once.
        // The listing's structs hold ints and char arrays only: laid out in
        // order, they have the header's offsets on 32-bit and 64-bit Windows and
        // on Linux alike. Texts stay bytes here and are decoded as UTF-8.

        /// <summary>tolvex_device_info.</summary>
        [StructLayout(LayoutKind.Sequential)]
        internal struct DeviceInfo
        {
            public int Kind;
            public int VendorId;
            public int ProductId;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = NameSize)] public byte[] Name;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = NameSize)] public byte[] Path;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = NameSize)] public byte[] Description;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = NameSize)] public byte[] HardwareId;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = NameSize)] public byte[] SerialNumber;
        }

        /// <summary>tolvex_device_entry: the info, then the stable id.</summary>
        [StructLayout(LayoutKind.Sequential)]
        internal struct DeviceEntryData
        {
            public DeviceInfo Info;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = NameSize)] public byte[] Id;
        }

        /// <summary>tolvex_probe_info.</summary>
        [StructLayout(LayoutKind.Sequential)]
        internal struct ProbeInfo
        {
            public int Answers;
            public int Result;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public byte[] Model;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = FirmwareBufferSize)] public byte[] Firmware;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = NameSize)] public byte[] Problem;
        }

        // The array's first entries come back filled: as many as the count
        // returned, when it is not above the array's length.
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_list_device_entries([Out] DeviceEntryData[] entries, int capacity);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_open([MarshalAs(UnmanagedType.LPStr)] string name, uint baudRate,
                                               out IntPtr link,
                                               [Out, MarshalAs(UnmanagedType.LPArray)] byte[] error,
                                               int errorSize);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_open_unchecked([MarshalAs(UnmanagedType.LPStr)] string name, uint baudRate,
                                                         out IntPtr link,
                                                         [Out, MarshalAs(UnmanagedType.LPArray)] byte[] error,
                                                         int errorSize);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_open_ex([MarshalAs(UnmanagedType.LPStr)] string name, uint baudRate,
                                                  int flags, out IntPtr link,
                                                  [Out, MarshalAs(UnmanagedType.LPArray)] byte[] error,
                                                  int errorSize, out int osError);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern void tolvex_close(IntPtr link);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_link_device(IntPtr link, [Out, MarshalAs(UnmanagedType.LPArray)] byte[] name,
                                                      int nameSize);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_probe([MarshalAs(UnmanagedType.LPStr)] string name, uint baudRate,
                                                out ProbeInfo info);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_read(
            IntPtr link, int timeoutMs,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = TrackTextSize)] byte[] track1,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = TrackTextSize)] byte[] track2,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = TrackTextSize)] byte[] track3);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_read_raw(
            IntPtr link, int timeoutMs,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw1,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw2,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw3);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_write(
            IntPtr link, [In, MarshalAs(UnmanagedType.LPArray)] byte[] track1,
            [In, MarshalAs(UnmanagedType.LPArray)] byte[] track2,
            [In, MarshalAs(UnmanagedType.LPArray)] byte[] track3, int timeoutMs, int verify);

        // The library rewrites byte 0 of each buffer: the binding passes buffers of its own.
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_write_raw(
            IntPtr link, [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw1,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw2,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw3, int timeoutMs,
            int verify);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_erase(IntPtr link, int tracks, int timeoutMs, int verify);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_last_mismatch(IntPtr link);

        // The card the last verify on the link read back.
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_last_read_back(
            IntPtr link, [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = TrackTextSize)] byte[] track1,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = TrackTextSize)] byte[] track2,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = TrackTextSize)] byte[] track3);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_last_raw_read_back(
            IntPtr link, [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw1,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw2,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = RawTrackSize)] byte[] raw3);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern void tolvex_cancel(IntPtr link);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_reset(IntPtr link);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_reopen(IntPtr link, int timeout_ms);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_all_led_off(IntPtr link);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_all_led_on(IntPtr link);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_green_led_on(IntPtr link);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_yellow_led_on(IntPtr link);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_red_led_on(IntPtr link);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_sensor_test(IntPtr link);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_comm_test(IntPtr link);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_ram_test(IntPtr link);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_set_leading_zero(IntPtr link, int track13, int track2);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_check_leading_zero(IntPtr link, out int track13, out int track2);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_select_bpi(IntPtr link, int bpi);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_set_bpc(IntPtr link, int track1, int track2, int track3);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_set_hico(IntPtr link);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_set_loco(IntPtr link);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_get_co_status(IntPtr link, out byte status);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_get_device_model(IntPtr link, out byte model);
        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_get_firmware_version(
            IntPtr link, [Out, MarshalAs(UnmanagedType.LPArray, SizeConst = FirmwareBufferSize)] byte[] version);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_poll_read(
            IntPtr link, [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = TrackTextSize)] byte[] track1,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = TrackTextSize)] byte[] track2,
            [In, Out, MarshalAs(UnmanagedType.LPArray, SizeConst = TrackTextSize)] byte[] track3);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_link_trace_callback(IntPtr link, TraceFn fn, IntPtr context, int flags);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_link_trace_file(IntPtr link, [MarshalAs(UnmanagedType.LPStr)] string path,
                                                          int flags);

        internal const int Arrived = 1; // TOLVEX_ARRIVED
        internal const int Left = 2;    // TOLVEX_LEFT

        /// <summary>The watch's callback; info is the first member of a tolvex_device_entry.</summary>
        [UnmanagedFunctionPointer(Call)]
        internal delegate void WatchFn(IntPtr context, int ev, IntPtr info);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_watch_start(WatchFn fn, IntPtr context);

        [DllImport(Library, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern void tolvex_watch_stop();

        // ----------------------------------------------- the card library
        // include/tolvex_card.h: ISO fields, masking and card images, in
        // tolvex_card.dll / libtolvex_card.so.2 beside the driver.
        internal const string CardLibrary = "tolvex_card";

        internal const int CARD_OK = 0;              // TOLVEX_CARD_OK
        internal const int CARD_REFUSED = -1;        // TOLVEX_CARD_REFUSED
        internal const int CARD_SMALL_BUFFER = -2;   // TOLVEX_CARD_SMALL_BUFFER
        internal const int CardTextSize = 256;       // TOLVEX_CARD_TEXT_SIZE
        internal const int CardTrackTextSize = 122;  // TOLVEX_CARD_TRACK_TEXT_SIZE
        internal const int CardRawMax = 255;         // TOLVEX_CARD_RAW_MAX
        internal const int CardDescriptionSize = 1024; // TOLVEX_CARD_DESCRIPTION_SIZE
        internal const int CardMessageSize = 768;    // TOLVEX_CARD_MESSAGE_SIZE
        internal const int CardShowPan = 1;          // TOLVEX_CARD_SHOW_PAN
        internal const int CardLrcUnknown = -1;      // TOLVEX_CARD_LRC_UNKNOWN

        /// <summary>tolvex_card_format.</summary>
        [StructLayout(LayoutKind.Sequential)]
        internal struct CardFormat
        {
            public int Width;
            public int Parity;
            public int StartSentinel;
            public int EndSentinel;
        }

        /// <summary>tolvex_card_iso.</summary>
        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
        internal struct CardIso
        {
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 12)] public byte[] Layout;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 20)] public byte[] Pan;
            public int PanLength;
            public int LuhnOk;
            public int LrcOk;
            public int HasName;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 27)] public byte[] Name;
            public int HasExpiry;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 5)] public byte[] Expiry;
            public int HasServiceCode;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 4)] public byte[] ServiceCode;
            public int HasFormatCode;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 3)] public byte[] FormatCode;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = CardTextSize)] public byte[] Discretionary;
        }

        /// <summary>tolvex_card_track.</summary>
        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
        internal struct CardTrack
        {
            public int HasText;
            public int TextLength;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = CardTrackTextSize)] public byte[] Text;
            public int HasRaw;
            public int RawLength;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = CardRawMax)] public byte[] Raw;
            public int HasFormat;
            public CardFormat Format;
        }

        /// <summary>tolvex_card_image.</summary>
        [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
        internal struct CardImageData
        {
            public CardTrack Track1;
            public CardTrack Track2;
            public CardTrack Track3;
            public int Coercivity;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = CardDescriptionSize)] public byte[] Description;
        }

        [DllImport(CardLibrary, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_card_iso_fields(
            int track, [In, MarshalAs(UnmanagedType.LPArray)] byte[] text, int lrc, int flags,
            out CardIso fields);

        [DllImport(CardLibrary, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_card_masked_text(
            int track, [In, MarshalAs(UnmanagedType.LPArray)] byte[] text,
            [Out, MarshalAs(UnmanagedType.LPArray)] byte[] masked, int maskedSize);

        [DllImport(CardLibrary, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_card_mask_pan(
            [In, MarshalAs(UnmanagedType.LPArray)] byte[] pan,
            [Out, MarshalAs(UnmanagedType.LPArray)] byte[] masked, int maskedSize);

        [DllImport(CardLibrary, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_card_image_read(
            [In, MarshalAs(UnmanagedType.LPArray)] byte[] json, int length,
            [In, MarshalAs(UnmanagedType.LPArray)] byte[] source, out CardImageData image,
            [Out, MarshalAs(UnmanagedType.LPArray)] byte[] message, int messageSize);

        [DllImport(CardLibrary, CallingConvention = Call, CharSet = Chars, ExactSpelling = true)]
        internal static extern int tolvex_card_image_write(
            ref CardImageData image, [Out, MarshalAs(UnmanagedType.LPArray)] byte[] json, int jsonSize,
            out int length);
    }
}
