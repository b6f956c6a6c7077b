// The operating-system seam under CHIDDevice: the few operations the HID
// device logic needs from a platform's HID access. One implementation per
// platform (hid_os_win32.cpp, hid_os_linux.cpp; hid_os_null.cpp where there
// is no HID access yet) and a programmable fake (hid_os_fake.h) for tests of
// everything above it.
//
// CHIDDevice reaches them through a Backend table (at the end): the
// platform's functions below by default, or a table a test installs at run
// time.
//
// Every function may be called from any thread. Reads on one handle and
// feature writes on the same handle may run at the same time on different
// threads; they share no completion state.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace tolvex::hid_os {

// An open device: a positive number, or invalid_handle. The value 0 is never
// a valid handle either.
using Handle = intptr_t;
constexpr Handle invalid_handle = -1;

// Entry points of the platform's HID class library, as bits of the mask
// LoadHidLibrary() reports.
enum EntryPoint : uint32_t {
    entry_get_hid_guid = 1u << 0,
    entry_get_attributes = 1u << 1,
    entry_get_preparsed_data = 1u << 2,
    entry_get_caps = 1u << 3,
    entry_free_preparsed_data = 1u << 4,
    entry_set_feature = 1u << 5,
};
constexpr uint32_t all_entry_points = (1u << 6) - 1;

// LoadHidLibrary binds the platform's HID class library the first time it is
// called (never from the library's load-time initialization) and reports
// which entry points were found; later calls return the same mask at once. The other functions
// bind on their own first use, so callers need not call this first. An entry
// point that is missing is never called: the operations that need it fail
// in their ordinary way. A platform without such a library reports
// all_entry_points.
uint32_t LoadHidLibrary();

// Copies the path of the present HID interface at `index` (0 is the first in
// the platform's enumeration order) with its NUL into `path`, which holds
// `capacity` bytes. false at the end of the list, on any failure of the
// enumeration, and when the path with its NUL does not fit: a walk over the
// indices ends at the first false.
bool device_path(uint32_t index, char* path, uint32_t capacity);

// Opens `path` for reading and writing with no other opener while it is
// open: a device that another opener holds (this library included) fails.
// invalid_handle on failure, with nothing left open.
Handle open(const char* path);

// The device's vendor and product ids. false when they cannot be read.
bool attributes(Handle h, uint16_t* vendor_id, uint16_t* product_id);

// Report lengths in bytes, counted as Windows counts them: the report-ID byte
// is included also for a device that uses no report IDs. 0 for a kind of
// report the device does not have.
struct ReportLengths {
    uint16_t input;
    uint16_t output;
    uint16_t feature;
};
// false when the lengths cannot be learned; `lengths` is then unchanged.
bool report_lengths(Handle h, ReportLengths* lengths);

// Sends one feature report; byte 0 is the report ID. true when the device
// took it.
bool write_feature(Handle h, const uint8_t* report, uint32_t length);

constexpr uint32_t wait_forever = 0xFFFFFFFFu;

enum class ReadStatus {
    ok,        // a report arrived; *bytes_read holds its size
    timed_out, // nothing within the time-out
    failed,    // anything else: device gone, I/O error, reads cancelled
};

// Reads input reports into `buf` (at most `length` bytes) in the Windows
// layout: byte 0 is the report ID, 0 for a device that uses no report IDs.
// Waits at most `timeout_ms` for the first report (wait_forever: no limit).
// *bytes_read is written only on ok. Whatever the result, the read has
// finished when the call returns: the buffer is no longer in use. A device
// that has gone away gives failed, never timed_out, and never makes a caller
// that reads again spin on an instant result other than failed.
ReadStatus read_input(Handle h, uint8_t* buf, uint32_t length, uint32_t timeout_ms,
                      uint32_t* bytes_read);

// Makes a read_input on `h` that is in progress on any thread end promptly
// with failed, and every later read_input on `h` fail at once, until close.
// Releases nothing. Callable from any thread.
void cancel_reads(Handle h);

// Releases `h`. The caller makes sure that no read_input on `h` is in
// progress or will start.
void close(Handle h);

// What the platform tells of the HID interface at `path` (as device_path
// gives it) without opening it for reading or writing, so that a device
// another program holds is described too: its ids, its product string and
// serial number ("" when not known). false when the ids cannot be learned.
struct Identity {
    uint16_t vendor_id;
    uint16_t product_id;
    char product[128];
    char serial_number[128];
};
bool identify(const char* path, Identity* out);

// The errno (POSIX) or GetLastError() (Windows) of the calling thread: right
// after a failed open, why the device could not be opened; 0 on a platform
// without HID access.
int32_t last_os_error();

// The operations above as a table. Every field is mandatory and means what
// the function of the same name means, except open, which reports a
// Status: ok with *h set, or the failure (io_failed with the operating
// system's error, busy for a device another opener holds where the platform
// can tell, no_resources, unsupported) with *h invalid_handle.
struct Backend {
    const char* name; // "hidraw", "win32", "null", "fake"
    uint32_t (*LoadHidLibrary)();
    bool (*device_path)(uint32_t index, char* path, uint32_t capacity);
    Status (*open)(const char* path, Handle* h);
    bool (*attributes)(Handle h, uint16_t* vendor_id, uint16_t* product_id);
    bool (*report_lengths)(Handle h, ReportLengths* lengths);
    bool (*write_feature)(Handle h, const uint8_t* report, uint32_t length);
    ReadStatus (*read_input)(Handle h, uint8_t* buf, uint32_t length, uint32_t timeout_ms,
                             uint32_t* bytes_read);
    void (*cancel_reads)(Handle h);
    void (*close)(Handle h);
    bool (*identify)(const char* path, Identity* out);
};

// The platform's HID access: the functions above.
const Backend& platform_backend();
// The HID access in use: the platform's unless a test installed another.
const Backend& backend();
// Puts `table` in place (nullptr: the platform's again). Only while no
// device is open.
void use_backend(const Backend* table);

} // namespace tolvex::hid_os
