// The HID access's backend table: the platform's functions, and the choice
// of the table in use.
#include "hid/hid_os.h"

#include <atomic>

namespace tolvex::hid_os {

namespace {

Status platform_open(const char* path, Handle* h) {
    *h = open(path);
    if (*h != invalid_handle)
        return status_ok();
    return status_failure(StatusCode::io_failed, "open HID device", last_os_error());
}

const Backend platform = {
    "platform",     LoadHidLibrary, device_path, platform_open, attributes,
    report_lengths, write_feature,  read_input,  cancel_reads,  close,
};

std::atomic<const Backend*> in_use{nullptr};

} // namespace

const Backend& platform_backend() {
    return platform;
}

const Backend& backend() {
    const Backend* b = in_use.load(std::memory_order_acquire);
    return b != nullptr ? *b : platform;
}

void use_backend(const Backend* table) {
    in_use.store(table, std::memory_order_release);
}

} // namespace tolvex::hid_os
