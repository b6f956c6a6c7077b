// What the end-to-end card tests over HID need from the place the emulated
// reader is plugged into: the in-process fake of the HID seam, or a kernel
// HID device made through /dev/uhid. The same cases run over both.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "emu/device.h"

namespace tolvex::test {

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
    // The next reply that takes more than one input report is cut after its
    // first report, and the reader unplugged right there: a cable pulled in
    // the middle of a reply. false where the rig cannot do that.
    virtual bool unplug_after_first_report() { return false; }
    // Whether the rig's own memory stays flat over unplug/replug rounds, so
    // that the process's resident size tells of the library's.
    virtual bool memory_flat_over_replugs() { return true; }
    // Waits until an unplug armed above has happened; false when it has
    // not within `limit_ms`.
    virtual bool wait_unplugged(int limit_ms) {
        (void)limit_ms;
        return false;
    }
};

// The rig of this test program.
HidRig& rig();

// A reader that can come back at another node, as one plugged into another
// port does.
class FakeReaderRig : public HidRig {
  public:
    // Plugs the reader in again at `path`. false when it is plugged in.
    virtual bool replug_at(const std::string& path) = 0;
};

// Programs with the fake rig (tolvex_hid_fake_rig): a further emulated
// reader beside the program's rig, at `path` with `serial_number`, for
// tests of several readers. It is unplugged when destroyed.
std::unique_ptr<FakeReaderRig> another_fake_reader(const std::string& path,
                                                   const std::string& serial_number);

// True on a thread that is running the emulated reader's own code (its
// model, framing and reply schedule: the device's side of the wire), so a
// program that counts allocations can tell the device's from the host's.
// Always false with a rig whose device lives outside the process.
bool in_device();

} // namespace tolvex::test
