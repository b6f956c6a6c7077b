// The HID access's backend table: the platform's functions, and the choice
// of the table in use.
#include "hid/hid_os.h"

#include "base/backend_slot.h"
#include "base/os_text.h"

namespace tolvex::hid_os {

namespace {

Status platform_open(const char* path, Handle* h) {
    *h = open(path);
    if (*h != invalid_handle)
        return status_ok();
    const int32_t error = last_os_error();
    return status_failure(os_error_in_use(error) ? StatusCode::busy : StatusCode::io_failed,
                          "open HID device", error);
}

const Backend platform = {
    "platform",    LoadHidLibrary, device_path,  platform_open, attributes, report_lengths,
    write_feature, read_input,     cancel_reads, close,         identify,
};

BackendSlot<Backend> in_use(platform);

} // namespace

const Backend& platform_backend() {
    return in_use.platform();
}

const Backend& backend() {
    return in_use.get();
}

void use_backend(const Backend* table) {
    in_use.install(table);
}

} // namespace tolvex::hid_os
