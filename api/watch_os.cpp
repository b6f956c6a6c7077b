// The device watch's source in use: the platform's table (the platform's
// file defines it), or one a test installed.
#include "api/watch_os.h"

#include "base/backend_slot.h"

namespace tolvex::watch_os {

extern const Backend platform_table;

namespace {

BackendSlot<Backend> in_use(platform_table);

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

} // namespace tolvex::watch_os
