/*
 * tolvex.h - Tolvex, driver library for a magnetic-stripe card reader/writer.
 *
 * The library is a flat C interface. A host opens one link to the device
 * (a serial port, or the reader on USB HID), sends it commands, polls for
 * the results of card reads, writes and erases, and converts between raw
 * track bits and track text.
 *
 * Builds: tolvex.dll (Windows, 32-bit and 64-bit) and libtolvex.so (Linux).
 * On 32-bit Windows every function uses the stdcall convention and is
 * exported under its plain, undecorated name; on 64-bit Windows and on
 * Linux the platform has a single C calling convention and TOLVEX_CALL
 * expands to nothing.
 *
 * This header compiles as C89 and as C++.
 *
 * Result codes
 * ------------
 * Every command returns an int. MSR_OK (48, the character "0") is success.
 * A command writes to the caller's ints and buffers only when it returns
 * MSR_OK; after any other result they are as they were (exceptions are
 * stated at the function).
 *
 *   MSR_OK             48   success
 *   MSR_ERR_SEND       -1   the command could not be sent (no link open, or
 *                           the transport failed)
 *   MSR_ERR_RECEIVE    -2   the reply, or part of it, did not arrive in time;
 *                           for the polling functions also a reply that
 *                           would run past its budget (see below)
 *   MSR_ERR_ARGUMENT   -3   refused before anything was sent or consumed: a
 *                           null pointer, or arguments too long for a frame
 *   MSR_ERR_NO_ESC      1   the reply does not begin with ESC
 *   MSR_ERR_REPLY       2   a byte of the reply's opening is not the one
 *                           required
 *   MSR_ERR_TRACK       3   card-read reply: a track ran past 121
 *                           characters, or the closing does not begin with
 *                           ESC
 *   MSR_ERR_STATUS      4   card-read reply: the closing status is not "0"
 *   MSR_WRITE_FAILED   49   write or erase status reply: status is not "0"
 *
 * The polling functions (MSR_Get_Read_Data, MSR_Get_RawRead_Data,
 * MSR_Get_Write_Erase_Status) first return the link's pending byte count
 * unchanged while it is not positive: MSR_NO_REPLY_YET (0) while no reply
 * byte has arrived, MSR_PENDING_UNAVAILABLE (-1) when the count could not be
 * read. For them -1 therefore means "count unavailable", not "send failed".
 *
 * Reply budget of a poll: one call of a polling function takes at most
 * 1024 reply bytes (the most a reply can be over HID, where it is one
 * message; the longest reply the device forms, a raw read of three full
 * blocks, is well under it) and lasts at most 100 + t * 1024 ms from the
 * moment it starts reading, t being the link's per-byte time (14400 / baud
 * + 1 ms on a serial port, 1 ms over HID). A reply that runs past either
 * bound, such as a device that keeps sending or one that sends too slowly,
 * gives MSR_ERR_RECEIVE; the reply's rest is dropped by the next command
 * sent, which works as usual. Every reply within the bounds gives the
 * result it always would.
 *
 * Threads
 * -------
 * The MSR_ functions act on one default link for the whole process and
 * take no lock: the host calls them from one thread at a time. While a HID
 * link is open the library runs one reader thread of its own. The track
 * codec keeps its bit cursor in process-wide state: MSR_DecodeTrack,
 * get_trackbyte and MSR_EncodeTrack are not reentrant (tolvex_decode_track
 * and tolvex_encode_track are). Call MSR_ExitComm, and tolvex_close on
 * every link, before unloading the library.
 *
 * Links (tolvex_open, declared in tolvex_link.h, which this header
 * includes) are objects of their own, apart
 * from the default link and from each other:
 *   - Calls on one link are serialized by the library: a second call on a
 *     link while a call runs on it from another thread waits until the
 *     first has returned (it does not fail). tolvex_cancel is the one call
 *     that never waits: it is how another thread ends a long wait.
 *   - Calls on different links run in parallel, on any threads.
 *   - A link is not tied to the thread that opened it: any thread may use
 *     it and any thread may close it.
 *   - tolvex_close ends a wait in progress on the link as tolvex_cancel
 *     does, waits until that call has returned, then frees the link. No
 *     call on the link may start once tolvex_close has begun.
 *   - A trace callback runs on the thread of the command it traces.
 *
 * Card data
 * ---------
 * Every copy of a track the library makes (receive buffers, HID reports
 * and their reassembly, raw blocks, write frames, a verify's read-back, a
 * trace line in full) is overwritten with zeros once it has been handed to
 * the host or dropped, on every path: success, fault, time-out, close,
 * unplug. Bytes of a reply that a fault left unread stay in the link, as
 * said under the polling functions, until the next command or the close
 * drops and wipes them. What the host's buffers receive is the host's to
 * wipe (explicit_bzero, SecureZeroMemory) once it has used it.
 * The library changes no setting of the process. A host that handles card
 * data should do what the tolvex tool does for itself: turn core dumps off
 * (Linux: setrlimit(RLIMIT_CORE) to 0 and prctl(PR_SET_DUMPABLE, 0);
 * Windows: SetErrorMode(SEM_NOGPFAULTERRORBOX) and an unhandled-exception
 * filter that ends the process before Windows Error Reporting dumps it),
 * and on Linux bind its libraries at load time (link with -Wl,-z,now, or
 * run with LD_BIND_NOW=1): the dynamic linker's lazy resolver saves the
 * vector registers on the stack at a first call, and right after a copy
 * those may hold a track. libtolvex.so itself is linked so.
 *
 * HID
 * ---
 * MSR_InitComm("HID...") opens the last present HID device with the
 * reader's ids that no other opener holds, and starts the reader thread.
 * Each reply of the device must arrive as one message of at most 1024
 * bytes; a receive waits at most 3 s for it, blocked after a few
 * microseconds of polling, so a host waiting on a silent reader keeps its
 * processor for other work. On Windows HID.DLL is loaded on first use
 * (never while the library is being loaded) and stays loaded;
 * if it or an entry point is missing, no device is found. On Linux the
 * device is a /dev/hidrawN node (read and write access needed); it is
 * locked with flock, which keeps out other openers that lock it too.
 * Decisions of the HID link:
 *   - A device whose input reports are longer than 256 bytes, or too short
 *     to carry a packet header (under 2 bytes, or unknown), is refused:
 *     MSR_InitComm returns 0 and nothing stays open.
 *   - When the reader thread cannot be made, MSR_InitComm returns 0 and the
 *     device is closed again; nothing is thrown.
 *   - Unplugging the reader takes the link down by itself, as soon as the
 *     reader thread's read fails (within a few milliseconds on Linux and
 *     Windows alike): a command waiting for its reply then returns
 *     MSR_ERR_RECEIVE at once, without waiting out the 3 s; a poll returns
 *     MSR_PENDING_UNAVAILABLE, also one in progress (a swipe wait, a reply
 *     cut off half way); a whole reply that had arrived before the unplug
 *     is still taken. From then on commands return MSR_ERR_SEND and polls
 *     MSR_PENDING_UNAVAILABLE until MSR_InitComm succeeds again;
 *     MSR_ExitComm returns at once. Plugged in again (possibly as another
 *     /dev/hidrawN), the reader is opened by MSR_InitComm("HID") as before.
 *   - MSR_ExitComm ends the reader within about 100 ms. Should it not end,
 *     Windows ends the thread forcibly; other platforms have no forced end:
 *     the reader, already asked to end, is kept and ends at its next check,
 *     and the next MSR_ExitComm collects it.
 *   - The exit on the host's thread and the reader's own exit after an
 *     unplug are serialized by a lock inside the library: the device is
 *     closed once and the reader released once, whichever comes first.
 */
#ifndef TOLVEX_H
#define TOLVEX_H

#if defined(_WIN32) && !defined(_WIN64)
#define TOLVEX_CALL __stdcall
#else
#define TOLVEX_CALL
#endif

#if defined(TOLVEX_BUILDING)
#if defined(_WIN32)
#define TOLVEX_API
#else
#define TOLVEX_API __attribute__((visibility("default")))
#endif
#else
#define TOLVEX_API
#endif

/*
 * The version of the library this header describes (the version a host is
 * built against); tolvex_version() gives the version of the library that
 * is loaded.
 */
#define TOLVEX_VERSION_MAJOR 2
#define TOLVEX_VERSION_MINOR 1
#define TOLVEX_VERSION_PATCH 0

#define MSR_OK 48
#define MSR_ERR_SEND (-1)
#define MSR_ERR_RECEIVE (-2)
#define MSR_ERR_ARGUMENT (-3)
#define MSR_ERR_NO_ESC 1
#define MSR_ERR_REPLY 2
#define MSR_ERR_TRACK 3
#define MSR_ERR_STATUS 4
#define MSR_WRITE_FAILED 49
#define MSR_NO_REPLY_YET 0
#define MSR_PENDING_UNAVAILABLE (-1)

/*
 * Results of the link functions (tolvex_open and the calls on a link,
 * tolvex_link.h), beside the MSR_ codes above. No MSR_ function returns
 * them. Their values are far from every other result and count of the
 * library.
 */
#define TOLVEX_TIMEOUT (-20)         /* no card was swiped within the time */
#define TOLVEX_CANCELLED (-21)       /* tolvex_cancel ended the wait */
#define TOLVEX_VERIFY_MISMATCH (-22) /* read back, the card differs */
#define TOLVEX_BUSY (-23)            /* the reader is open in another link or process */
#define TOLVEX_NO_DEVICE (-24)       /* nothing to open: none found, or none answers */
#define TOLVEX_SEVERAL_DEVICES (-25) /* "auto": more than one device answers */
#define TOLVEX_OPEN_FAILED (-26)     /* the operating system refused the open */
#define TOLVEX_LINK_LOST (-27)       /* the link broke during a wait (unplugged) */

/* Buffer sizes the caller provides. */
#define MSR_VERSION_BUFFER_SIZE 33 /* MSR_GetDLL_Ver */
#define MSR_FIRMWARE_BUFFER_SIZE 9 /* MSR_Get_Firmware_Version */
#define MSR_TRACK_TEXT_SIZE 122    /* one track of MSR_Get_Read_Data */
#define MSR_RAW_TRACK_SIZE 256     /* one track of MSR_Get_RawRead_Data */
#define MSR_DECODED_TEXT_SIZE 256  /* MSR_DecodeTrack, widths 4 to 7 */
#define MSR_DECODED_HEX_SIZE 511   /* MSR_DecodeTrack, width 8 (2*count+1, >= 8) */
#define MSR_ENCODED_TRACK_SIZE 129 /* MSR_EncodeTrack */
#define MSR_WRITE_TEXT_MAX 500     /* MSR_Write: the three texts together */
#define MSR_RAW_WRITE_MAX 497      /* MSR_Raw_Write: the three trimmed counts */

/* Results of the track codec. */
#define MSR_DECODE_NO_DATA 0 /* count 0: text "No data" */
#define MSR_DECODE_HEX 1     /* width 8: hexadecimal dump written */
#define MSR_CODEC_ERROR (-1) /* decode: text "Read error"; encode: see below */

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------- link --- */

/*
 * Copies the version text "Tolvex v2.0" and a NUL into buf (at most 32
 * characters and the NUL, so MSR_VERSION_BUFFER_SIZE bytes always suffice)
 * and returns the number of characters copied (11). Needs no link. A null
 * buf returns 0 and writes nothing.
 */
TOLVEX_API int TOLVEX_CALL MSR_GetDLL_Ver(char* buf);

/*
 * The version of the loaded library as a number: (major << 16) |
 * (minor << 8) | patch, 0x020100 for 2.1.0. A host compares it with the
 * header's TOLVEX_VERSION_MAJOR / _MINOR / _PATCH packed the same way: a
 * library of the same major version and at least the header's minor
 * version has every function this header declares. Needs no link, never
 * fails. The text of MSR_GetDLL_Ver stays "Tolvex v2.0".
 */
TOLVEX_API unsigned int TOLVEX_CALL tolvex_version(void);

/*
 * The library's own words for a result code (the table "Result codes"
 * above and the TOLVEX_ results after it), for messages and logs; both need no link and never fail.
 * tolvex_result_name gives the constant's name, e.g. "MSR_ERR_RECEIVE" for
 * -2; tolvex_result_text a short sentence without a final period, e.g.
 * "the device did not answer in time". A code the table does not hold
 * gives the name "unknown result" and the text "not a result code of this
 * library". Both return a static NUL-terminated string the caller must not
 * change or free, never NULL. A polling function's -1 and 0 are the pending
 * count (MSR_PENDING_UNAVAILABLE, MSR_NO_REPLY_YET), which these do not
 * tell apart from MSR_ERR_SEND and an unknown code.
 */
TOLVEX_API const char* TOLVEX_CALL tolvex_result_name(int code);
TOLVEX_API const char* TOLVEX_CALL tolvex_result_text(int code);

/*
 * Opens the link. Returns 1 when it is open, 0 when opening failed (there
 * is no further error detail).
 *
 * A port name that begins with the three characters "HID" (case-sensitive)
 * selects the reader on USB HID (vendor 0x0801, product 0x0003); the rest of
 * the name and the baud rate are not used. Any other name is a serial port,
 * opened exclusively and set to baud 8N1 (flow control: see below):
 *   Windows: the name of a COM port, such as "COM3"; it is opened as
 *            "\\.\COM3", so "COM10" and above work too.
 *   Linux:   a name beginning with "/" is the device path ("/dev/ttyUSB0");
 *            any other name is taken under /dev/ ("ttyUSB0").
 * A serial name longer than 27 characters, a baud rate of 0 and a null name
 * are refused with 0.
 *
 * Serial line: raw 8 data bits, no parity, one stop bit at baud_rate, which
 * may be any rate the port's driver accepts (on Linux also rates without a
 * B-constant, such as 250000; a rate the driver can only approximate to
 * worse than 3 % is refused). Hardware flow control (RTS/CTS) is kept as
 * the port had it. Software flow control (XON/XOFF) cannot be right on this
 * link, whose raw track data may hold every byte value: on Linux, where
 * every terminal starts with it on, it is turned off; a Windows port keeps
 * its settings, and Windows ports do not start with it on. With
 * t = 14400 / baud_rate + 1 ms, a reply of n bytes
 * must be complete within 100 + t * n ms and with no more than t + 20 ms
 * between two of its bytes; a send of n bytes may take t + 20 * n ms.
 * Every send first discards the bytes received and not yet taken. Windows
 * asks the driver for 2048-byte queues; POSIX has no such request, and the
 * terminal's own buffers are far larger than any frame or reply.
 *
 * Held line: a send succeeds only once its bytes have left the driver's
 * queue. Where RTS/CTS flow control is on and the device holds CTS low (a
 * device that is off or not ready, a cable without the line), the send
 * fails with MSR_ERR_SEND when its time (t + 20 * n ms) is up, and what is
 * still queued is discarded, never sent later. MSR_ExitComm discards unsent
 * output too, so a close never waits for the line.
 *
 * Exclusive open on Linux: while the port is open, another host of this
 * library (root included) and any other unprivileged program are refused
 * it, and a port that another program holds in exclusive mode (TIOCEXCL)
 * is refused here. The descriptor is close-on-exec.
 *
 * Unplugged serial port (a USB serial reader or adapter pulled out; on Linux
 * cdc-acm and the USB serial drivers hang the terminal up): a command
 * waiting for its reply returns MSR_ERR_RECEIVE as soon as the hang-up
 * shows, a poll MSR_PENDING_UNAVAILABLE (also one in progress, such as a
 * swipe wait; a reply cut off half way gives MSR_ERR_RECEIVE to a poll that
 * was already taking it, else its bytes go with the hang-up), later
 * commands MSR_ERR_SEND, all within milliseconds; MSR_ExitComm returns at
 * once. The port stays open until MSR_ExitComm, so a reader plugged in
 * again before that comes back under another name (/dev/ttyACM1): close
 * the link and open the name tolvex_list_devices now gives.
 *
 * While a serial port is open, a further serial MSR_InitComm returns 1 and
 * keeps the port already open with its settings. Opening one transport
 * while a link of the other is open closes that other link first.
 * After a failed HID open the HID transport stays selected: commands return
 * MSR_ERR_SEND until a link is opened.
 */
TOLVEX_API int TOLVEX_CALL MSR_InitComm(const char* port_name, unsigned int baud_rate);

/* Closes the link, if one is open. Never fails. */
TOLVEX_API void TOLVEX_CALL MSR_ExitComm(void);

/* ------------------------------------------------ single-shot commands --- */

/*
 * Send-only commands: each sends its frame and returns MSR_OK, or
 * MSR_ERR_SEND. MSR_Read, MSR_Raw_Read and MSR_Erase start an operation at
 * the device whose result is collected by polling (see below). Int
 * parameters go to the device as their low 8 bits, unchecked.
 *
 * MSR_Erase's argument is the device's track selection byte.
 */
TOLVEX_API int TOLVEX_CALL MSR_Reset(void);
TOLVEX_API int TOLVEX_CALL MSR_Read(void);
TOLVEX_API int TOLVEX_CALL MSR_Raw_Read(void);
TOLVEX_API int TOLVEX_CALL MSR_Erase(int tracks);
TOLVEX_API int TOLVEX_CALL MSR_All_LED_Off(void);
TOLVEX_API int TOLVEX_CALL MSR_All_LED_On(void);
TOLVEX_API int TOLVEX_CALL MSR_Green_LED_On(void);
TOLVEX_API int TOLVEX_CALL MSR_Yellow_LED_On(void);
TOLVEX_API int TOLVEX_CALL MSR_Red_LED_On(void);
TOLVEX_API int TOLVEX_CALL MSR_Sensor_Test(void);

/*
 * Commands with a fixed reply: MSR_OK, MSR_ERR_SEND, MSR_ERR_RECEIVE,
 * MSR_ERR_NO_ESC; MSR_CommTest also MSR_ERR_REPLY when the device does not
 * answer "y". Output pointers must not be null (MSR_ERR_ARGUMENT, nothing
 * sent or consumed). Each reads its reply's fixed length in one receive and
 * judges only the bytes named here; a reply cut short gives MSR_ERR_RECEIVE
 * and what remains of it is dropped by the next command sent.
 *
 * MSR_Check_Leading_Zero stores the two reply bytes as values 0 to 255.
 * MSR_Get_CoStatus and MSR_Get_Device_Model write exactly one byte, no NUL.
 * MSR_Get_Firmware_Version writes the 8 reply bytes as they come (NULs
 * included) and a NUL into byte 8: MSR_FIRMWARE_BUFFER_SIZE bytes.
 */
TOLVEX_API int TOLVEX_CALL MSR_CommTest(void);
TOLVEX_API int TOLVEX_CALL MSR_Ram_Test(void);
TOLVEX_API int TOLVEX_CALL MSR_Set_Leading_Zero(int track13, int track2);
TOLVEX_API int TOLVEX_CALL MSR_Check_Leading_Zero(int* track13, int* track2);
TOLVEX_API int TOLVEX_CALL MSR_Select_BPI(int bpi);
TOLVEX_API int TOLVEX_CALL MSR_Set_BPC(int track1, int track2, int track3);
TOLVEX_API int TOLVEX_CALL MSR_Set_HiCo(void);
TOLVEX_API int TOLVEX_CALL MSR_Set_LoCo(void);
TOLVEX_API int TOLVEX_CALL MSR_Get_CoStatus(unsigned char* status);
TOLVEX_API int TOLVEX_CALL MSR_Get_Device_Model(unsigned char* model);
TOLVEX_API int TOLVEX_CALL MSR_Get_Firmware_Version(unsigned char* version);

/* -------------------------------------------------------- card writing --- */

/*
 * MSR_Write sends the three track texts (NUL-terminated; empty leaves a
 * track blank; bytes go out unchanged) in one frame and returns MSR_OK, or
 * MSR_ERR_SEND. The device's answer is collected with
 * MSR_Get_Write_Erase_Status. The three texts together may hold at most
 * MSR_WRITE_TEXT_MAX (500) bytes; longer texts, or a null pointer, give
 * MSR_ERR_ARGUMENT and nothing is sent. The texts are measured only as far
 * as that limit allows (no more than 501 characters in all are looked at),
 * so a text not terminated within it is refused without being read further.
 */
TOLVEX_API int TOLVEX_CALL MSR_Write(const char* track1, const char* track2, const char* track3);

/*
 * MSR_Raw_Write sends three raw track buffers (byte 0 the count n, bytes 1
 * to n the data, as MSR_EncodeTrack builds them). Each count is first
 * trimmed of trailing zero data bytes (one byte always stays when the count
 * was at least 1) and written back into byte 0 of the caller's buffer, also
 * when the send then fails. The trimmed counts together may be at most
 * MSR_RAW_WRITE_MAX (497); beyond that the counts are still rewritten but
 * nothing is sent and the result is MSR_ERR_ARGUMENT. Byte 0 is the only
 * byte changed. A null pointer gives MSR_ERR_ARGUMENT with no buffer
 * touched (none is trimmed).
 */
TOLVEX_API int TOLVEX_CALL MSR_Raw_Write(unsigned char* raw1, unsigned char* raw2,
                                         unsigned char* raw3);

/* --------------------------------------------------- result retrieval --- */

/*
 * Polling functions. Each returns the pending count unchanged while it is 0
 * or negative (buffers untouched, nothing consumed). Once a reply byte
 * waits, it consumes the reply as far as its grammar reads it, stopping at
 * the first fault, and returns a result code. A null pointer gives
 * MSR_ERR_ARGUMENT with nothing consumed, whatever the pending count (it is
 * checked first). After a fault the rest of the reply stays in the link: a
 * further poll would take it as the start of a new reply, and the next
 * command sent drops it. None of the three sends anything.
 *
 * MSR_Get_Write_Erase_Status: MSR_OK, MSR_WRITE_FAILED, MSR_ERR_NO_ESC,
 * MSR_ERR_RECEIVE.
 *
 * MSR_Get_Read_Data fills three text buffers of MSR_TRACK_TEXT_SIZE (122)
 * bytes each with the track's characters up to and including "?", then a
 * NUL; a track not in the reply, or ended by "*", is the empty text (byte 0
 * NUL; for "*" the bytes received before it stay behind that NUL). Bytes
 * are stored as they come, ESC and NUL included; a track sent twice keeps
 * the later text.
 * Results: MSR_OK, MSR_ERR_NO_ESC, MSR_ERR_REPLY, MSR_ERR_TRACK,
 * MSR_ERR_STATUS, MSR_ERR_RECEIVE. After a fault, completed tracks hold
 * their text, tracks not yet received are empty, and the track being read
 * holds the bytes received so far without a NUL.
 *
 * MSR_Get_RawRead_Data fills three raw buffers of MSR_RAW_TRACK_SIZE (256)
 * bytes each: byte 0 the count, then the data, most significant bit first
 * (the input of MSR_DecodeTrack). Results: MSR_OK, MSR_ERR_NO_ESC,
 * MSR_ERR_REPLY, MSR_ERR_STATUS, MSR_ERR_RECEIVE. After a fault, blocks
 * stored before it stand and the block in progress is not stored.
 */
TOLVEX_API int TOLVEX_CALL MSR_Get_Write_Erase_Status(void);
TOLVEX_API int TOLVEX_CALL MSR_Get_Read_Data(char* track1, char* track2, char* track3);
TOLVEX_API int TOLVEX_CALL MSR_Get_RawRead_Data(unsigned char* raw1, unsigned char* raw2,
                                                unsigned char* raw3);

/* --------------------------------------------------------- track codec --- */

/*
 * The codec does no I/O and needs no link. Width, parity and sentinels are
 * used by their low 8 bits (a width of 261 is width 5).
 *
 * MSR_DecodeTrack turns a raw track buffer (byte 0 the count N, then N data
 * bytes read most significant bit first) into text. raw is read only,
 * and no data byte beyond byte N.
 *   width 4 to 7: characters of that many bits, the first bit read the
 *                 least significant; parity 1 odd, 2 even, any other no
 *                 check (under 1 and 2 the last bit is the parity bit and
 *                 not part of the value). The start sentinel must begin at
 *                 the first bit; width 5 also accepts 11 ";" and 13 "=" as
 *                 start and ends at 15 "?" whatever end_sentinel is.
 *                 Sentinels are character values before the offset (48
 *                 for widths 4 and 5, 32 for 6 and 7), e.g. 11 and 15 for
 *                 ";" and "?" at width 5. The character after the end
 *                 sentinel must be the LRC (XOR of the values before it).
 *                 Returns the number of characters from start through end
 *                 sentinel (2 to 255) and writes them, each offset plus
 *                 value, with a NUL: MSR_DECODED_TEXT_SIZE (256) bytes.
 *   width 8:      hexadecimal dump of the data bytes ("%02X" each),
 *                 trailing zero bytes trimmed but one byte always kept;
 *                 2*N+1 bytes; returns MSR_DECODE_HEX. The cursor is not
 *                 moved.
 * Count 0, whatever the width: text "No data" (8 bytes with its NUL, so a
 * width-8 buffer needs at least 8 bytes, not 2*0+1), MSR_DECODE_NO_DATA;
 * the cursor is not moved.
 * Any failure: text "Read error" (11 bytes), MSR_CODEC_ERROR. Failures: no
 * start sentinel at the first bit, a parity error, the end of the data
 * before the LRC character has been read whole (a character that reaches
 * the last bit of the data counts as not read), an LRC mismatch, a width
 * outside 4 to 8 (cursor not moved), or a track of more than 255
 * characters (refused before the 256th is stored, so nothing is written
 * beyond byte 255 of text). After a failure the bytes that follow "Read
 * error" and its NUL may hold characters decoded before the fault.
 * Null text or raw: MSR_CODEC_ERROR, nothing written, cursor not moved.
 */
TOLVEX_API int TOLVEX_CALL MSR_DecodeTrack(char* text, const unsigned char* raw, int width,
                                           int parity, int start_sentinel, int end_sentinel);

/*
 * Reads the next character of the given width and parity at the codec's
 * bit cursor and returns its value, or 255 at end of data or on a parity
 * error (255 cannot be told from a character of value 255; with parity 1
 * or 2 no value exceeds 127). A width above 8 reads that many bits and
 * keeps the first 8.
 * After MSR_DecodeTrack (widths 4 to 7, count not 0) it reads on from
 * where the decode stopped: after the LRC character on success, after the
 * failing character otherwise. The raw buffer must stay alive meanwhile.
 * It never reads past the decoded count: once the end has been reported,
 * and before any decode, it returns 255 at once without reading.
 * MSR_EncodeTrack with width 4 to 7 moves the cursor to the end of the
 * stream it wrote; get_trackbyte then reads on in that buffer (in the
 * decoder's bit order) and stops, with 255, at whichever comes first: the
 * end of the encoder's 128 data bytes, or the count of the decode before
 * the encode (at once if there was none). It never reads beyond the
 * encoder's buffer.
 * Calls that do not move the cursor: decodes of width 8, of count 0 or
 * refused for their width; encodes of an empty text, of width 8, or
 * refused.
 */
TOLVEX_API int TOLVEX_CALL get_trackbyte(int width, int parity);

/*
 * MSR_EncodeTrack turns track text (NUL-terminated, without sentinels) into
 * a raw track buffer for MSR_Raw_Write (bits least significant first),
 * adding the start sentinel, the end sentinel and the LRC character. Each
 * text byte becomes its value (byte - offset, modulo 256; offsets as for
 * the decoder) unchecked: a byte outside the width's range keeps its low
 * bits, one equal to a sentinel is written as it is.
 *   width 4 to 7: parity 1 or 2 gives widths 5 and 7 a parity bit as last
 *                 bit (any other non-zero mode writes it as 0); widths 4
 *                 and 6 get none, whatever the mode. The buffer must hold
 *                 MSR_ENCODED_TRACK_SIZE (129) bytes: bytes 0 to 128 are
 *                 cleared, then the stream is written. Returns the count
 *                 written into byte 0: (stream bits / 8, rounded down) + 2,
 *                 so one or two zero bytes follow the stream (at most 128).
 *   width 8:      hexadecimal digit pairs (either case; a non-digit counts
 *                 as 0; a final odd digit is ignored) become bytes, each
 *                 with its bit order reversed. The buffer must hold at
 *                 least 128 bytes and 1 + length/2 bytes: bytes 0 to 127
 *                 are cleared, then the count and the bytes are written.
 *                 Returns the number of bytes (length/2).
 * An empty text returns 0 with byte 0 set to 0 and nothing else touched,
 * whatever the width.
 * MSR_CODEC_ERROR, with bytes 0 to 127 cleared (count 0) so that the buffer
 * writes a blank track rather than a truncated one, when: the text does
 * not fit (widths 4 to 7: (length + 3) * width > 1008 bits, i.e. more than
 * 249, 198, 165 or 141 characters; exactly 1008 bits fits, count 128;
 * width 8: more than 255 bytes, i.e. 512 digits or more; 511 digits give
 * 255 bytes, the odd last digit ignored as always), or the width is
 * outside 4 to 8. Nothing is written beyond byte 128 (widths 4 to 7) or
 * beyond byte length/2 (width 8). A null pointer gives MSR_CODEC_ERROR with
 * nothing written.
 */
TOLVEX_API int TOLVEX_CALL MSR_EncodeTrack(const char* text, unsigned char* raw, int width,
                                           int parity, int start_sentinel, int end_sentinel);

/* ------------------------------------------------------------ additions --- */

/*
 * Functions of this library beyond the original set, all named tolvex_.
 * Structs hold only ints and fixed char arrays, so that every host language
 * can declare them.
 */

/*
 * Device listing. tolvex_list_devices fills up to `capacity` entries of
 * `devices` (which may be NULL when capacity is 0) and returns how many
 * devices were found in all; this may exceed capacity: call again with a
 * larger array. MSR_ERR_ARGUMENT for a NULL array with capacity > 0. Needs
 * no link and opens no device.
 *
 * Serial ports come first, then the card readers on USB HID (vendor
 * 0x0801, product 0x0003; other HID devices are not listed).
 *   Linux:   every /sys/class/tty entry with a device behind it (8250 ports
 *            without a UART left out); name and path "/dev/ttyUSB0";
 *            hardware_id its /dev/serial/by-id name; USB ids, serial number
 *            and "manufacturer product" as description for USB adapters,
 *            else the driver's name. HID readers: path "/dev/hidrawN".
 *   Windows: the COM ports of SetupAPI's Ports class (description the
 *            friendly name, hardware_id the first hardware id, USB ids and
 *            serial number from them), of the registry's SERIALCOMM map and
 *            of the DOS device names; name "COM3", path "\\.\COM3". HID
 *            readers: path the interface path, description the product
 *            string.
 * `name` is what to open: MSR_InitComm(name, baud) for a serial port,
 * tolvex_open_hid(name) for a HID reader ("HID:" and the path), and
 * tolvex_open(name, baud, ...) for either. Strings are
 * NUL-terminated, truncated when longer; "" when not known.
 */
#define TOLVEX_DEVICE_SERIAL 1
#define TOLVEX_DEVICE_HID 2
#define TOLVEX_NAME_SIZE 256
typedef struct tolvex_device_info {
    int kind;      /* TOLVEX_DEVICE_SERIAL or TOLVEX_DEVICE_HID */
    int vendor_id; /* USB ids, -1 when not known */
    int product_id;
    char name[TOLVEX_NAME_SIZE];          /* "COM3", "/dev/ttyUSB0", "HID:<path>" */
    char path[TOLVEX_NAME_SIZE];          /* "\\.\COM3", "/dev/ttyUSB0", "/dev/hidraw2" */
    char description[TOLVEX_NAME_SIZE];   /* friendly name or product string */
    char hardware_id[TOLVEX_NAME_SIZE];   /* Windows hardware id, or the by-id name */
    char serial_number[TOLVEX_NAME_SIZE]; /* USB serial number */
} tolvex_device_info;
TOLVEX_API int TOLVEX_CALL tolvex_list_devices(tolvex_device_info* devices, int capacity);

/*
 * The listing with a stable id for each device: tolvex_device_entry is
 * 2.0's tolvex_device_info and, behind it, `id`. tolvex_list_devices keeps
 * filling arrays of tolvex_device_info exactly as in 2.0 (a host built
 * against 2.0 passes arrays of that size); tolvex_list_device_entries fills
 * the larger entries, in the same order, with the same rules for capacity,
 * NULL and the count returned. Since 2.1.
 *
 * `id` names the device whatever the order the system lists devices in,
 * and tolvex_open takes it:
 *   - a USB device with a serial number: "serial-sn:" or "hid-sn:" (the
 *     transport) and the serial number, e.g. "hid-sn:A1B2C3";
 *   - else, a serial port on Linux: its /dev/serial/by-id path (itself a
 *     serial name), on Windows "instance:" and the device's instance id;
 *     a HID reader: "HID:" and its path (on Windows the path holds the
 *     instance id; on Linux a hidraw number, which may change on a replug);
 *   - else the entry's name.
 */
typedef struct tolvex_device_entry {
    tolvex_device_info info;
    char id[TOLVEX_NAME_SIZE]; /* "hid-sn:A1B2C3", "/dev/serial/by-id/...", ... */
} tolvex_device_entry;
TOLVEX_API int TOLVEX_CALL tolvex_list_device_entries(tolvex_device_entry* entries, int capacity);

/*
 * Why the last MSR_InitComm or tolvex_open_hid failed, as recorded where it
 * failed. Returns the OS error code (errno on POSIX, GetLastError() on
 * Windows), 0 when the last open succeeded or none was tried, and -1 for a
 * failure without an OS error (no reader found, a name too long, a baud rate
 * of 0). Writes a NUL-terminated English text of at most text_size bytes
 * when text is not NULL and text_size > 0 ("" after a success): "open NAME:"
 * and the operating system's text for its error, e.g. "open /dev/ttyUSB9:
 * No such file or directory", or the step that failed, e.g. "open COM3:
 * baud rate 0", "open HID: no reader found". NAME is the name as given
 * ("HID:<path>" for tolvex_open_hid).
 *
 * The answer is the calling thread's: once a thread has called tolvex_open
 * or tolvex_open_unchecked, the latest of its own opens wins. When that is
 * a tolvex_open, the code is 0 for a success; for a failure the OS error
 * of the step that failed when the operating system refused the device's
 * open (e.g. ENOENT with "open /dev/ttyUSB9: No such file or directory",
 * ENOTTY with "open /dev/null: Inappropriate ioctl for device", EACCES),
 * and -1 for any other failure ("auto", an id not listed, a device that
 * opened and did not answer, bad arguments); the text is tolvex_open's
 * error. Another thread's tolvex_open never shows here. When the thread's
 * latest open is MSR_InitComm or tolvex_open_hid, or it has never called
 * tolvex_open, the answer is the default link's as above (whichever thread
 * opened it).
 */
TOLVEX_API int TOLVEX_CALL tolvex_last_open_error(char* text, int text_size);

/*
 * Opens the one HID reader at `path` (a path as tolvex_list_devices gives
 * it; a leading "HID:" is accepted and skipped) and starts the reader
 * thread, as MSR_InitComm("HID") does for the last reader present. Any link
 * open before is closed first. A device at the path that is not the card
 * reader is refused. 1 when the link is open, 0 otherwise (see
 * tolvex_last_open_error). MSR_InitComm keeps its own rule for names that
 * begin with "HID".
 */
TOLVEX_API int TOLVEX_CALL tolvex_open_hid(const char* path);

/*
 * Trace of the link: one line for every frame sent and every block of reply
 * bytes received, "SECONDS.MICROS send|recv COUNT: hex bytes", the time
 * counted from the start of the trace. A receive that gave up shows
 * "nothing (gave up)". Card data (the characters of track reads, raw track
 * blocks, the tracks of a write frame) shows as its length only, e.g.
 * "send 44: 1b 77 [42 bytes of card data]", unless flags has
 * TOLVEX_TRACE_DATA: full track data must not end up in logs. Off by
 * default; while off it costs the link nothing. Starting a trace ends the
 * one running. The library still reads no environment or configuration.
 *
 * tolvex_trace_file writes to the file at `path` (created or truncated,
 * each line flushed); NULL stops the trace and closes the file. 1 when
 * started or stopped, 0 when the file cannot be opened (no trace runs then).
 * On Linux a file it creates is its owner's alone (mode 0600, whatever the
 * umask), as a trace may hold card data; a file already there keeps its
 * mode.
 *
 * tolvex_trace_callback calls fn(context, line) for each line (no newline),
 * on the thread that runs the command; NULL stops the trace. Returns 1.
 */
#define TOLVEX_TRACE_DATA 1
typedef void(TOLVEX_CALL* tolvex_trace_fn)(void* context, const char* line);
TOLVEX_API int TOLVEX_CALL tolvex_trace_file(const char* path, int flags);
TOLVEX_API int TOLVEX_CALL tolvex_trace_callback(tolvex_trace_fn fn, void* context, int flags);

/* ---------------------------------------------------------- reentrant codec --- */

/*
 * MSR_DecodeTrack and MSR_EncodeTrack without the shared bit cursor: the
 * same arguments, results and bytes written, but no state is kept, so any
 * number of threads may call them at once. The cursor get_trackbyte reads
 * is neither moved nor read. Since 2.1.
 */
TOLVEX_API int TOLVEX_CALL tolvex_decode_track(char* text, const unsigned char* raw, int width,
                                               int parity, int start_sentinel, int end_sentinel);
TOLVEX_API int TOLVEX_CALL tolvex_encode_track(const char* text, unsigned char* raw, int width,
                                               int parity, int start_sentinel, int end_sentinel);

/*
 * Watching readers and serial ports come and go (since 2.1).
 * tolvex_watch_start calls
 * fn(context, event, info) on a thread of the library's own: first one
 * TOLVEX_ARRIVED for each device tolvex_list_devices gives at that moment,
 * then one TOLVEX_ARRIVED for each card reader on USB HID and each serial
 * port on USB that is plugged in, and one TOLVEX_LEFT for each of them
 * that goes away, in the order the system reports them. `info` describes
 * the device as tolvex_list_devices does; a departure carries the
 * description its arrival had (the device can no longer be asked). `info`
 * is the `info` member of a tolvex_device_entry, so that a host of 2.1
 * reaches the device's stable id as ((const tolvex_device_entry*)info)->id
 * (the same id tolvex_list_device_entries gives, which tolvex_open takes).
 * It is valid during the call only. Between events the thread sleeps in the
 * system: a watch costs no processor time while nothing happens.
 *   Linux:   the kernel's uevent netlink socket (hidraw and tty devices);
 *            where udev runs, its notices, which come once the node has its
 *            owner, mode and /dev/serial/by-id link. No library needed.
 *   Windows: device-interface notifications (the HID interface class and
 *            the COM port interface class) on a window of the watch's own
 *            thread; user32 is loaded on the first start.
 * A device that is gone again before it could be described is not
 * reported. Where notices were lost (a full system queue) the watch
 * compares the whole listing and reports the difference.
 *
 * One watch runs per process. tolvex_watch_start returns 1 when the watch
 * runs, 0 when one runs already or the system's notices cannot be had (no
 * source on this platform), MSR_ERR_ARGUMENT for a NULL fn. It returns
 * once the source is open, so that no change after the return is missed;
 * the first events may come before it returns.
 *
 * tolvex_watch_stop ends the watch; without one running it does nothing.
 * Called from another thread it returns once the watch's thread has ended:
 * no callback runs or will run. Called from inside the callback it returns
 * at once, no further callback follows, and the thread ends once the
 * callback returns; a later tolvex_watch_start or tolvex_watch_stop from
 * another thread collects it. Call tolvex_watch_stop from a thread of the
 * host's before unloading the library.
 *
 * The callback may call any function of the library (tolvex_list_devices,
 * opening a link, tolvex_watch_stop), except that tolvex_watch_start from
 * inside it returns 0. The link functions keep their own rule about
 * threads: a callback that opens or drives a link must not do so while
 * another thread of the host uses the same link. Events that come while
 * the callback runs wait for it; keep it short.
 */
#define TOLVEX_ARRIVED 1
#define TOLVEX_LEFT 2
typedef void(TOLVEX_CALL* tolvex_watch_fn)(void* context, int event,
                                           const tolvex_device_info* info);
TOLVEX_API int TOLVEX_CALL tolvex_watch_start(tolvex_watch_fn fn, void* context);
TOLVEX_API void TOLVEX_CALL tolvex_watch_stop(void);

#ifdef __cplusplus
}
#endif

/* The links of tolvex_open: tolvex_link.h. */
#include "tolvex_link.h"

#endif /* TOLVEX_H */
