// The one result type of the link's and the HID transport's internals: what
// happened, the operating system's error code captured at the call that
// failed, and a short fixed text naming the step. It never reaches a host
// as such: link/channel.cpp turns it into the channel's 1 / 0 and link
// control into MSR_InitComm's 1 / 0 (status_flag, below, is that one
// mapping). The codes the device classes give (CHIDDevice's 0..7, the HID
// link's start and stop results) keep their own values; they are mapped
// to and from this type where the class meets the link.
//
// Status is a small value: copying it allocates nothing, and `reason` is
// always a string literal (or empty), so a Status can be kept for later
// (the last open failure) without owning anything.
#pragma once

#include <cstdint>

namespace tolvex {

enum class StatusCode : uint8_t {
    ok = 0,
    not_open,     // no port or device is open
    no_device,    // nothing to open was found
    busy,         // held by another opener, or a reader thread is still held
    timed_out,    // nothing came within the bound
    io_failed,    // the operating system refused or broke off a transfer or an open
    bad_argument, // a name, count or pointer that cannot be used
    no_resources, // a thread, handle slot or event could not be had
    unsupported,  // this platform has no such transport or operation
};

struct Status {
    StatusCode code = StatusCode::ok;
    // errno on POSIX, GetLastError() on Windows, taken right where the call
    // failed; 0 when the failure has no operating-system cause.
    int32_t os_error = 0;
    // The step that failed, e.g. "open", "tcsetattr", "HIDIOCSFEATURE"; ""
    // on success.
    const char* reason = "";

    constexpr bool ok() const { return code == StatusCode::ok; }
};

constexpr Status status_ok() {
    return Status{};
}

constexpr Status status_failure(StatusCode code, const char* reason, int32_t os_error = 0) {
    return Status{code, os_error, reason};
}

// The channel's and MSR_InitComm's convention: 1 on success, 0 otherwise.
constexpr int status_flag(const Status& s) {
    return s.ok() ? 1 : 0;
}

} // namespace tolvex
