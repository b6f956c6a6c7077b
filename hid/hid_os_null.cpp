// HID access on a platform that has none yet: no device is ever present,
// so MSR_InitComm("HID") finds no reader and fails, and every operation
// fails in its ordinary way. It holds nothing and allocates nothing; a
// build for such a platform ships this file, not the test fake.
#include "hid/hid_os.h"

namespace tolvex::hid_os {

uint32_t LoadHidLibrary() {
    return 0; // no HID library, so no entry point
}

bool device_path(uint32_t, char*, uint32_t) {
    return false; // the list of present devices is empty
}

Handle open(const char*) {
    return invalid_handle;
}

bool attributes(Handle, uint16_t*, uint16_t*) {
    return false;
}

bool report_lengths(Handle, ReportLengths*) {
    return false;
}

bool write_feature(Handle, const uint8_t*, uint32_t) {
    return false;
}

ReadStatus read_input(Handle, uint8_t*, uint32_t, uint32_t, uint32_t*) {
    return ReadStatus::failed;
}

void cancel_reads(Handle) {}

void close(Handle) {}

bool identify(const char*, Identity*) {
    return false;
}

int32_t last_os_error() {
    return 0;
}

} // namespace tolvex::hid_os
