// The serial port's backend table: the platform's functions, and the choice
// of the table in use.
#include "link/serial_port.h"

#include <atomic>

namespace tolvex::serial_port {

namespace {

Status platform_open(const char* name, const Settings& settings) {
    if (open(name, settings))
        return status_ok();
    return status_failure(StatusCode::io_failed, "open serial port", last_os_error());
}

const Backend platform = {platform_open, close, purge, write, read, pending};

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

} // namespace tolvex::serial_port
