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
    /// mapped to libtolvex.so.2 by Tolvex.dll.config under Mono.
    /// </summary>
    internal static class NativeMethods
    {
        internal const string Library = "tolvex";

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
        internal const int DeviceInfoSize = 12 + 5 * NameSize; // sizeof(tolvex_device_info)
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
    }
}
