// Device notices where the library knows no source of them: a watch cannot
// start (tolvex_watch_start returns 0).
#include "api/watch_os.h"

namespace tolvex::watch_os {

struct Source {};

namespace {

Status null_open(Source** out) {
    *out = nullptr;
    return status_failure(StatusCode::unsupported, "watch");
}

int null_wait(Source*, Event*, int, int32_t* error) {
    *error = 0;
    return -1;
}

void null_wake(Source*) {}

void null_close(Source*) {}

} // namespace

extern const Backend platform_table;
const Backend platform_table = {"null", null_open, null_wait, null_wake, null_close};

} // namespace tolvex::watch_os
