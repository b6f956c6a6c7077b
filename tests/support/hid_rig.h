// What the end-to-end card tests over HID need from the place the emulated
// reader is plugged into: the in-process fake of the HID seam, or a kernel
// HID device made through /dev/uhid. The same cases run over both.
#pragma once

#include <functional>

#include "emu/device.h"

namespace tolvex::hid_e2e {

class HidRig {
  public:
    virtual ~HidRig() = default;
    // Runs f on the device model with the server's lock held; replies that f
    // makes the model produce go out afterwards.
    virtual void with_device(const std::function<void(emu::Device&)>& f) = 0;
    // The reader goes away as if its cable were pulled. false on failure.
    virtual bool unplug() = 0;
    // The reader is plugged in again; returns once the host can find it.
    virtual bool replug() = 0;
    // Whether the library holds the reader (or what is left of it) open.
    virtual bool host_holds_device() = 0;
};

// The rig of this test program.
HidRig& rig();

// True on a thread that is running the emulated reader's own code (its
// model, framing and reply schedule: the device's side of the wire), so a
// program that counts allocations can tell the device's from the host's.
// Always false with a rig whose device lives outside the process.
bool in_device();

} // namespace tolvex::hid_e2e
