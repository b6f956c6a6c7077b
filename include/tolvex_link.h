/*
 * tolvex_link.h - Tolvex links: readers opened as objects of their own.
 *
 * Part of the public interface of tolvex.h, which includes this header:
 * a host includes "tolvex.h" (including this header alone works too, and
 * gives the same). The result codes, TOLVEX_CALL, tolvex_device_info and
 * tolvex_trace_fn come from tolvex.h; its "Threads" and "Card data" hold
 * for links as well. This header compiles as C89 and as C++.
 */
#ifndef TOLVEX_LINK_H
#define TOLVEX_LINK_H

#include "tolvex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ links --- */

/*
 * A link is one open reader, an object of its own: a host may hold several
 * at once, on several readers, and use them from several threads (the rules
 * under "Threads" in tolvex.h). The default link of the MSR_ functions is
 * not one of them and is never touched by these. Since 2.1.
 *
 * Every function below that takes a link returns MSR_ERR_ARGUMENT for a
 * NULL link (void ones do nothing), and its result codes are the MSR_ ones
 * of the function it stands for plus the TOLVEX_ ones it names. A process
 * holds at most 16 HID readers open at once (links and the default link
 * together); the library sets no such limit on serial ports.
 */
typedef struct tolvex_link tolvex_link;

/*
 * Opens a link and checks that the device answers (the communication
 * test). `name`, one grammar for every host:
 *   "auto"        every device tolvex_list_devices gives is probed
 *                 (tolvex_probe); exactly one must answer, and it is opened.
 *                 TOLVEX_NO_DEVICE when none is present or none answers,
 *                 TOLVEX_BUSY when none answers and some are held by
 *                 another link or program, TOLVEX_SEVERAL_DEVICES when
 *                 more than one answers.
 *   "HID"         the last reader present on USB HID that no other link or
 *                 program holds (as MSR_InitComm("HID")); TOLVEX_NO_DEVICE
 *                 when none is present, TOLVEX_BUSY when every reader
 *                 present is held.
 *   "HID:<path>"  the HID reader at that path (as tolvex_open_hid).
 *   a stable id   of tolvex_list_device_entries ("hid-sn:...",
 *                 "serial-sn:...", "instance:..."): the device listed with
 *                 it now; TOLVEX_NO_DEVICE when none is.
 *   anything else a serial port name, as for MSR_InitComm, at baud_rate
 *                 (not used over HID).
 * MSR_OK with *link set to the new link; otherwise *link is set to NULL
 * and the result is MSR_ERR_ARGUMENT (a NULL name or link pointer, a baud
 * rate of 0 or a name too long for a serial port), TOLVEX_BUSY (the reader
 * is open in another link, the default link or another process),
 * TOLVEX_NO_DEVICE, TOLVEX_SEVERAL_DEVICES, TOLVEX_OPEN_FAILED (any other
 * refusal of the operating system) or, when the device opened but did not
 * answer, the communication test's result (MSR_ERR_RECEIVE, ...).
 * When error is not NULL and error_size > 0, the reason is written there,
 * NUL-terminated and cut to error_size bytes ("" on success): e.g. "open
 * /dev/ttyUSB9: No such file or directory", "no answer from the device on
 * /dev/ttyUSB0: -2 MSR_ERR_RECEIVE: the device did not answer in time",
 * "several devices answer (/dev/ttyUSB0, HID:/dev/hidraw2): choose one".
 */
TOLVEX_API int TOLVEX_CALL tolvex_open(const char* name, unsigned int baud_rate, tolvex_link** link,
                                       char* error, int error_size);

/*
 * tolvex_open without the communication test: the device is opened and
 * nothing is sent to it, so a device that does not answer opens too (the
 * host's own tolvex_comm_test on the link then fails). "auto" still probes
 * every device, since it must choose the one that answers. Arguments,
 * results (all but the communication test's), the error text and
 * tolvex_last_open_error as for tolvex_open.
 */
TOLVEX_API int TOLVEX_CALL tolvex_open_unchecked(const char* name, unsigned int baud_rate,
                                                 tolvex_link** link, char* error, int error_size);

/*
 * tolvex_open (flags 0) or tolvex_open_unchecked (flags
 * TOLVEX_OPEN_UNCHECKED) with the failure's OS error handed back by the
 * call itself: *os_error (when os_error is not NULL) receives what
 * tolvex_last_open_error would give on this thread right after it (0 for a
 * success, the OS error of the step that failed, or -1). For hosts that
 * open on one thread and look at the failure on another, such as a binding
 * whose calls run on a pool of worker threads. Flags other than 0 and
 * TOLVEX_OPEN_UNCHECKED give MSR_ERR_ARGUMENT, *link NULL and *os_error -1.
 */
#define TOLVEX_OPEN_UNCHECKED 1
TOLVEX_API int TOLVEX_CALL tolvex_open_ex(const char* name, unsigned int baud_rate, int flags,
                                          tolvex_link** link, char* error, int error_size,
                                          int* os_error);

/*
 * Closes the link and frees it: any link, also one whose reader is gone. A
 * wait in progress on it ends first (as by tolvex_cancel, the device
 * reset). NULL does nothing. The pointer is invalid afterwards.
 */
TOLVEX_API void TOLVEX_CALL tolvex_close(tolvex_link* link);

/*
 * What the link was opened on: writes the device's name into name
 * (NUL-terminated, cut to name_size; nothing when name is NULL) and returns
 * TOLVEX_DEVICE_SERIAL or TOLVEX_DEVICE_HID; MSR_ERR_ARGUMENT for a NULL
 * link. The name is the one tolvex_open was given, except that for "auto"
 * it is the device chosen and for a stable id the listed device's name
 * ("/dev/ttyACM0", "HID:/dev/hidraw2"); "HID" stays "HID".
 */
TOLVEX_API int TOLVEX_CALL tolvex_link_device(tolvex_link* link, char* name, int name_size);

/*
 * Why the last open of the link's device failed, with the conventions of
 * tolvex_last_open_error: 0 and "" while the open that made the link is
 * the last one (a link exists only once its open succeeded).
 */
TOLVEX_API int TOLVEX_CALL tolvex_link_last_open_error(tolvex_link* link, char* text,
                                                       int text_size);

/*
 * Probes one device without keeping it open: opens `name` (any name of
 * tolvex_open but "auto"), asks for the communication test, the model and
 * the firmware version, and closes it again. The result is tolvex_open's
 * (MSR_OK when the device answers). `out` (may be NULL) receives what was
 * learned: answers 1 or 0, the model character and firmware text ("" when
 * not learned), and, when it does not answer, the reason in the words of
 * tolvex_open's error. Used by "auto", and by hosts that list devices.
 */
typedef struct tolvex_probe_info {
    int answers;                             /* 1 when the communication test passed */
    int result;                              /* the result returned */
    char model[2];                           /* MSR_Get_Device_Model's character and a NUL */
    char firmware[MSR_FIRMWARE_BUFFER_SIZE]; /* up to its first NUL */
    char problem[TOLVEX_NAME_SIZE];          /* why it does not answer, "" */
} tolvex_probe_info;
TOLVEX_API int TOLVEX_CALL tolvex_probe(const char* name, unsigned int baud_rate,
                                        tolvex_probe_info* out);

/*
 * Blocking card operations. Each sends its command, then waits for the
 * device's answer without spinning: the thread sleeps, and looks for the
 * answer every few milliseconds. timeout_ms < 0 waits without limit, 0
 * looks once. When the wait ends without an answer the device is reset
 * (so that it stops waiting for a card) before the call returns:
 * TOLVEX_TIMEOUT when the time ran out, TOLVEX_CANCELLED when tolvex_cancel
 * ended it. TOLVEX_LINK_LOST when the link broke during the wait (the
 * pending count became unavailable: an unplugged reader). The reset's two
 * bytes are given the time they take on the line, with room for the
 * device to take them (50 ms and 20 bit times on a serial port, none over
 * HID), before the link sends anything else or closes: the next call on
 * the link waits that long at most. Otherwise the
 * result of the polling function (MSR_OK, MSR_ERR_...), or MSR_ERR_SEND
 * when the command could not be sent. Buffers as the polling functions
 * fill them; after any result but MSR_OK their contents are undefined.
 *
 * tolvex_read: MSR_Read, then MSR_Get_Read_Data's three text buffers of
 * MSR_TRACK_TEXT_SIZE. tolvex_read_raw: MSR_Raw_Read, then the three raw
 * buffers of MSR_RAW_TRACK_SIZE of MSR_Get_RawRead_Data.
 */
TOLVEX_API int TOLVEX_CALL tolvex_read(tolvex_link* link, int timeout_ms, char* track1,
                                       char* track2, char* track3);
TOLVEX_API int TOLVEX_CALL tolvex_read_raw(tolvex_link* link, int timeout_ms, unsigned char* raw1,
                                           unsigned char* raw2, unsigned char* raw3);

/*
 * Writing and erasing with the wait of the blocking operations (above):
 * MSR_Write / MSR_Raw_Write / MSR_Erase, then MSR_Get_Write_Erase_Status
 * (MSR_OK, MSR_WRITE_FAILED, ...). With verify non-zero and the write or
 * erase done, the card is read back (a second swipe, within a second
 * timeout_ms) and compared: TOLVEX_VERIFY_MISMATCH when a track differs,
 * and tolvex_last_mismatch tells which. What is compared:
 *   tolvex_write:     each non-empty text against the track read, with the
 *                     track's sentinels ("%" / ";" and "?") added where the
 *                     text has none.
 *   tolvex_write_raw: each track with a count above 0 against the raw read,
 *                     bits in the order read (MSR_Raw_Write's buffers carry
 *                     them least significant bit first), trailing zero
 *                     bytes left out on both sides. The counts are trimmed
 *                     as MSR_Raw_Write trims them.
 *   tolvex_erase:     each track of `tracks` (bit 0 track 1, bit 1 track 2,
 *                     bit 2 track 3) must read blank in a text read.
 * tolvex_erase refuses tracks outside 1 to 7 with MSR_ERR_ARGUMENT.
 */
TOLVEX_API int TOLVEX_CALL tolvex_write(tolvex_link* link, const char* track1, const char* track2,
                                        const char* track3, int timeout_ms, int verify);
TOLVEX_API int TOLVEX_CALL tolvex_write_raw(tolvex_link* link, unsigned char* raw1,
                                            unsigned char* raw2, unsigned char* raw3,
                                            int timeout_ms, int verify);
TOLVEX_API int TOLVEX_CALL tolvex_erase(tolvex_link* link, int tracks, int timeout_ms, int verify);

/*
 * The tracks the last verify on the link found different: bit 0 track 1,
 * bit 1 track 2, bit 2 track 3; 0 after a verify that matched, or before
 * any. MSR_ERR_ARGUMENT for a NULL link. Reading it waits for a call in
 * progress on the link, like any other call.
 */
TOLVEX_API int TOLVEX_CALL tolvex_last_mismatch(tolvex_link* link);

/*
 * The card as the last verify on the link read it back, whether it matched
 * or not: in the buffers of tolvex_read (three of MSR_TRACK_TEXT_SIZE)
 * after tolvex_write or tolvex_erase, and of tolvex_read_raw (three of
 * MSR_RAW_TRACK_SIZE) after tolvex_write_raw. MSR_OK with the buffers
 * filled; MSR_ERR_ARGUMENT for a NULL link or buffer; MSR_ERR_RECEIVE
 * (nothing is kept to give) when the link holds no read-back of that kind:
 * no verify, one whose read failed, one of the other kind, or the
 * read-back already gone (below). The buffers are not touched then.
 *
 * Card data: the link keeps the read-back only until the first of its
 * fetch (one of these with MSR_OK: a second fetch is refused), the next
 * call on the link that sends the device a command, and tolvex_close; it is
 * overwritten with zeros in each case. The host's copy is the host's to
 * wipe.
 */
TOLVEX_API int TOLVEX_CALL tolvex_last_read_back(tolvex_link* link, char* track1, char* track2,
                                                 char* track3);
TOLVEX_API int TOLVEX_CALL tolvex_last_raw_read_back(tolvex_link* link, unsigned char* raw1,
                                                     unsigned char* raw2, unsigned char* raw3);

/*
 * Ends the wait of the call in progress on the link, from any thread: that
 * call resets the device and returns TOLVEX_CANCELLED within 50 ms. A
 * blocking operation cancelled before it has sent its command returns
 * TOLVEX_CANCELLED without sending it (nothing waits at the device then);
 * one cancelled later ends its wait as soon as it begins. A cancel while
 * no call runs on the link is dropped, and the single-shot commands and
 * polls do not look at it. Other links are not affected. Never waits,
 * never fails.
 */
TOLVEX_API void TOLVEX_CALL tolvex_cancel(tolvex_link* link);

/*
 * The single-shot commands on a link: each is the MSR_ function of the
 * same name (tolvex_ and the name in lower case), with its arguments,
 * results and buffers, on this link.
 */
TOLVEX_API int TOLVEX_CALL tolvex_reset(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_all_led_off(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_all_led_on(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_green_led_on(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_yellow_led_on(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_red_led_on(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_sensor_test(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_comm_test(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_ram_test(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_set_leading_zero(tolvex_link* link, int track13, int track2);
TOLVEX_API int TOLVEX_CALL tolvex_check_leading_zero(tolvex_link* link, int* track13, int* track2);
TOLVEX_API int TOLVEX_CALL tolvex_select_bpi(tolvex_link* link, int bpi);
TOLVEX_API int TOLVEX_CALL tolvex_set_bpc(tolvex_link* link, int track1, int track2, int track3);
TOLVEX_API int TOLVEX_CALL tolvex_set_hico(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_set_loco(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_get_co_status(tolvex_link* link, unsigned char* status);
TOLVEX_API int TOLVEX_CALL tolvex_get_device_model(tolvex_link* link, unsigned char* model);
TOLVEX_API int TOLVEX_CALL tolvex_get_firmware_version(tolvex_link* link, unsigned char* version);

/*
 * The polling pairs on a link, for hosts that poll themselves: begin sends
 * (MSR_Read, MSR_Raw_Read, MSR_Write, MSR_Raw_Write, MSR_Erase), poll is
 * the retrieval function (MSR_Get_Read_Data, MSR_Get_RawRead_Data,
 * MSR_Get_Write_Erase_Status), with their results, pending counts and
 * reply budget.
 */
TOLVEX_API int TOLVEX_CALL tolvex_begin_read(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_begin_raw_read(tolvex_link* link);
TOLVEX_API int TOLVEX_CALL tolvex_begin_write(tolvex_link* link, const char* track1,
                                              const char* track2, const char* track3);
TOLVEX_API int TOLVEX_CALL tolvex_begin_raw_write(tolvex_link* link, unsigned char* raw1,
                                                  unsigned char* raw2, unsigned char* raw3);
TOLVEX_API int TOLVEX_CALL tolvex_begin_erase(tolvex_link* link, int tracks);
TOLVEX_API int TOLVEX_CALL tolvex_poll_read(tolvex_link* link, char* track1, char* track2,
                                            char* track3);
TOLVEX_API int TOLVEX_CALL tolvex_poll_raw_read(tolvex_link* link, unsigned char* raw1,
                                                unsigned char* raw2, unsigned char* raw3);
TOLVEX_API int TOLVEX_CALL tolvex_poll_write_status(tolvex_link* link);

/*
 * The trace of one link, as tolvex_trace_file and tolvex_trace_callback
 * trace the default link (same lines, masking and flags); each link has its
 * own, off until started. MSR_OK when started or stopped, TOLVEX_OPEN_FAILED
 * when the file cannot be opened, MSR_ERR_ARGUMENT for a NULL link.
 */
TOLVEX_API int TOLVEX_CALL tolvex_link_trace_file(tolvex_link* link, const char* path, int flags);
TOLVEX_API int TOLVEX_CALL tolvex_link_trace_callback(tolvex_link* link, tolvex_trace_fn fn,
                                                      void* context, int flags);

/*
 * A link whose reader left (its calls answer MSR_ERR_SEND, its polls
 * MSR_PENDING_UNAVAILABLE, its waits TOLVEX_LINK_LOST) goes back to the
 * same reader: tolvex_reopen closes what is left of the link, waits for the
 * device with the stable id the link's device had when it was opened
 * (tolvex_device_entry's id: a USB serial number, a by-id path, a Windows
 * instance id) to be listed again, on whatever node it now has, and opens
 * it there on the same link, with the communication test, at the baud rate
 * the link was opened with. The link keeps its trace; tolvex_link_device
 * then names the new node. Another reader, also one with the same USB ids
 * but another serial number, is never taken. Since 2.1.
 *
 * timeout_ms < 0 waits without limit, 0 looks once. The thread sleeps
 * while it waits and looks at the listing again every 50 ms; tolvex_cancel
 * ends the wait. MSR_OK when the link is open again; TOLVEX_NO_DEVICE when
 * the reader was not back and answering within the time (the link stays
 * closed: calls answer MSR_ERR_SEND; tolvex_reopen may be called again),
 * also at once for a link whose device has no lasting id (opened as "HID"
 * while several readers were listed, or a reader without a serial number,
 * whose id is its node and holds only while the node does); TOLVEX_CANCELLED
 * when tolvex_cancel ended the wait; MSR_ERR_ARGUMENT for a NULL link. A
 * link whose reader never left is reopened all the same.
 *
 * What the host sets again: the device keeps its own settings, and a reader
 * that was unplugged starts again from its own defaults. The library does
 * not replay them, so a host that changed the coercivity (tolvex_set_hico,
 * tolvex_set_loco), the density (tolvex_select_bpi), the bits per character
 * (tolvex_set_bpc) or the leading zeros (tolvex_set_leading_zero) sets them
 * again after tolvex_reopen, and a read or write that was waiting when the
 * reader left is started again.
 */
TOLVEX_API int TOLVEX_CALL tolvex_reopen(tolvex_link* link, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* TOLVEX_LINK_H */
