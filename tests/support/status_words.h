// A few words for a status code (base/status.h), for the failure messages
// of tests: "timed out" rather than 4.
#pragma once

#include <cstddef>

#include "base/status.h"

namespace tolvex::test {

inline const char* status_text(StatusCode code) {
    // In the order of StatusCode.
    static const char* const words[] = {
        "ok",           "not open",     "no device",     "busy", "timed out", "input/output failed",
        "bad argument", "no resources", "not supported",
    };
    const size_t i = static_cast<size_t>(code);
    return i < sizeof words / sizeof words[0] ? words[i] : "unknown";
}

} // namespace tolvex::test
