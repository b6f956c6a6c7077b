// The serial port's backend table: the platform's functions, and the choice
// of the table in use.
#include "link/serial_port.h"

#include "base/backend_slot.h"
#include "base/os_text.h"

namespace tolvex::serial_port {

namespace {

Status platform_open(const char* name, const Settings& settings, Port** port) {
    *port = open(name, settings);
    if (*port != nullptr)
        return status_ok();
    const int32_t error = last_os_error();
    // Held by another opener (another link, or another program): busy.
    return status_failure(os_error_in_use(error) ? StatusCode::busy : StatusCode::io_failed,
                          "open serial port", error);
}

const Backend platform = {platform_open, close, purge, write, read, pending};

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

} // namespace tolvex::serial_port
