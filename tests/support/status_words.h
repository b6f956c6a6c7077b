// A few words for a status code (base/status.h), for the failure messages
// of tests: "timed out" rather than 4.
#pragma once

#include "base/status.h"

namespace tolvex::test {

inline const char* status_text(StatusCode code) {
    switch (code) {
    case StatusCode::ok:
        return "ok";
    case StatusCode::not_open:
        return "not open";
    case StatusCode::no_device:
        return "no device";
    case StatusCode::busy:
        return "busy";
    case StatusCode::timed_out:
        return "timed out";
    case StatusCode::io_failed:
        return "input/output failed";
    case StatusCode::bad_argument:
        return "bad argument";
    case StatusCode::no_resources:
        return "no resources";
    case StatusCode::unsupported:
        return "not supported";
    }
    return "unknown";
}

} // namespace tolvex::test
