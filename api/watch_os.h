// The operating-system seam under the device watch (device_watch.h): the
// platform's notice that a device node came or went. One implementation
// per platform (watch_os_linux.cpp: the kernel's uevent netlink socket;
// watch_os_win32.cpp: device-interface notifications on a message-only
// window; watch_os_null.cpp where there is neither: no source) and a fake
// beside the tests (tests/support/watch_os_fake.h).
//
// The seam only says which node changed; what the node is (ids, serial
// number, description) the watch learns from the device listing, so that a
// device is described once, in one place.
//
// A source belongs to the thread that opened it: open, wait and close run
// on that thread (the watch's own); wake may be called from any thread
// while the source is open.
#pragma once

#include "base/status.h"
#include "tolvex.h"

namespace tolvex::watch_os {

enum class Change : unsigned char {
    arrived, // the node appeared
    left,    // the node went away
    unknown, // something of `kind` changed, or notices were lost: look at all
};

// One notice. `node` is the path the device listing gives the device
// ("/dev/hidraw0", "/dev/ttyACM0", a Windows HID interface path); "" where
// the platform does not name the node (then change is unknown). `kind` is
// TOLVEX_DEVICE_SERIAL or TOLVEX_DEVICE_HID, 0 when not known.
struct Event {
    Change change;
    int kind;
    char node[TOLVEX_NAME_SIZE];
};

// The most events one wait hands back.
constexpr int max_events = 32;

struct Source; // the platform's own

struct Backend {
    const char* name; // "netlink", "win32", "null", "fake"
    // Starts listening on the calling thread. Notices of changes after the
    // open are kept until waited for. ok with *out set, or the failure with
    // the operating system's error.
    Status (*open)(Source** out);
    // Blocks, without using the processor, until notices come or wake is
    // called; writes up to `capacity` of them in the order the system gave
    // them and returns their count (0 after a wake without notices). Only
    // the reader's readers and serial ports are reported: a HID notice for
    // any other device, or a serial one for a port that is not on USB, is
    // left out where the platform can tell. -1 when the source broke for
    // good (its error in *error).
    int (*wait)(Source* source, Event* events, int capacity, int32_t* error);
    // Makes the wait in progress, or the next one, return promptly. Any
    // thread.
    void (*wake)(Source* source);
    void (*close)(Source* source);
};

const Backend& platform_backend();
// The source in use: the platform's unless a test installed another.
const Backend& backend();
// Puts `table` in place (nullptr: the platform's again). Only while no
// watch runs.
void use_backend(const Backend* table);

} // namespace tolvex::watch_os
