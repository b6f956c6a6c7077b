// The emulated reader as a USB device: a configfs gadget on a USB device
// controller (dummy_hcd's dummy_udc.N in a test VM, whose host side the
// same kernel enumerates), served by one of two servers:
//  - UsbHidServer: the HID reader through usb_f_hid (vendor 0x0801,
//    product 0x0003, the descriptor of hid_framing.h), served on /dev/hidgN.
//    The host's usbhid and hidraw drivers see it as they see the reader.
//  - UsbSerialServer: the serial reader through usb_f_acm, the byte
//    protocol served on /dev/ttyGSN; the host's cdc-acm driver makes it
//    /dev/ttyACMN.
// Both can unplug (unbind the controller) and plug in again at any moment,
// also right in the middle of a reply.
//
// What usb_f_hid does on Linux 6.1, and how the server meets it:
//  - SET_REPORT reaches /dev/hidgN only when the function has no OUT
//    endpoint (no_out_endpoint 1); with one, the kernel stalls SET_REPORT
//    and the host's feature report fails. Without it /dev/hidgN does not
//    say whether a SET_REPORT carried a feature or an output report; the
//    reader takes its commands only as feature reports, and a host sends
//    nothing else, so every report read there is taken as one.
//  - The data arrives without the report-ID byte (the host's stack strips
//    report ID 0): 64 bytes, which the server puts behind a 0 for the
//    framing, as hidraw would have handed them over.
//  - usb_f_hid keeps one buffer for SET_REPORT data: a report not read
//    before the next arrives is overwritten. The server's thread therefore
//    runs at real-time priority (SCHED_FIFO, where allowed) and reads each
//    report as soon as poll() says it is there.
//  - Input reports are written as 64 bytes; a write while the last one is
//    still queued fails with EAGAIN (non-blocking), so the server waits for
//    POLLOUT.
//
// Linux only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "emu/device.h"
#include "emu/hid_framing.h"
#include "emu/server_thread.h"

namespace tolvex::emu {

struct UsbIdentity {
    std::uint16_t vendor_id;
    std::uint16_t product_id;
    std::string manufacturer;
    std::string product;
    std::string serial_number;
};

// The ids and strings the served readers show.
UsbIdentity usb_hid_identity();
UsbIdentity usb_serial_identity();

// One configfs gadget with one function, on one controller.
class UsbGadget {
  public:
    enum class Function { hid, acm };
    ~UsbGadget();

    // Mounts configfs when needed, makes the gadget `name` with `identity`
    // and `function`, and plugs it into `udc` ("dummy_udc.0"). false with
    // error() set when a step fails; what was made is removed again.
    bool create(const std::string& name, Function function, const UsbIdentity& identity,
                const std::string& udc);
    // Unbinds and removes the gadget.
    void destroy();

    bool plug();   // binds the controller
    bool unplug(); // unbinds it: the host sees the device go
    bool plugged() const { return plugged_; }

    // The gadget side's device node: /dev/hidgN or /dev/ttyGSN.
    const std::string& device_node() const { return node_; }
    const std::string& error() const { return error_; }

  private:
    bool write_attr(const std::string& path, const std::string& value);
    bool write_attr(const std::string& path, const void* bytes, std::size_t size);

    std::string root_; // /sys/kernel/config/usb_gadget/NAME
    std::string function_dir_;
    std::string udc_;
    std::string node_;
    std::vector<std::string> made_; // directories and links, in order made
    bool plugged_ = false;
    std::string error_;
};

// What both servers share: the wake-up pipe, the thread and unplug/replug
// orders that the thread carries out between two transfers.
class UsbServerBase {
  public:
    virtual ~UsbServerBase();
    UsbServerBase(const UsbServerBase&) = delete;
    UsbServerBase& operator=(const UsbServerBase&) = delete;

    // Makes the gadget, opens its node and starts the thread.
    bool start(const std::string& udc);
    void stop();

    bool unplug();
    bool replug();
    // The next reply that takes more than one transfer (input report, or
    // write of the serial line) is cut after its first, and the gadget
    // unplugged right there.
    void unplug_after_first_transfer();
    bool plugged() const { return plugged_.load(); }

    // Runs f on the model under the server's lock, then lets the server
    // send what f made the model reply.
    void with_device(const std::function<void(Device&)>& f);

    std::string error() const;
    const std::string& device_node() const { return gadget_.device_node(); }

  protected:
    UsbServerBase(Device& device, UsbGadget::Function function, UsbIdentity identity,
                  std::string name);
    // With the lock held: the node was opened (after a plug) or is about to
    // close (before an unplug).
    virtual bool open_node_locked() = 0;
    virtual void close_node_locked() = 0;
    // One round of the thread with the lock held: take what the node gives,
    // collect replies, send what is due. Returns the poll time-out in ms
    // (-1: none) and sets `events` for the node.
    virtual int serve_locked(short revents, short& events) = 0;
    bool unplug_locked();
    void fail_locked(const std::string& what);
    void wake() { thread_.wake(); }

    Device& device_;
    int node_fd_ = -1;
    mutable std::mutex mutex_;
    bool cut_armed_ = false; // unplug_after_first_transfer was asked for
    int cut_after_ = 0;      // transfers to send before that unplug

  private:
    void run();

    UsbGadget gadget_;
    UsbGadget::Function function_;
    UsbIdentity identity_;
    std::string name_;
    ServerThread thread_;
    std::atomic<bool> plugged_{false};
    std::string error_;
};

class UsbHidServer final : public UsbServerBase {
  public:
    explicit UsbHidServer(HidFraming& framing);
    ~UsbHidServer() override;
    std::uint32_t feature_reports() const { return feature_reports_.load(); }

  private:
    bool open_node_locked() override;
    void close_node_locked() override;
    int serve_locked(short revents, short& events) override;

    HidFraming& framing_;
    ReplySchedule schedule_;
    InputReport held_{}; // taken from the schedule, not yet written
    bool has_held_ = false;
    std::atomic<std::uint32_t> feature_reports_{0};
};

class UsbSerialServer final : public UsbServerBase {
  public:
    explicit UsbSerialServer(Device& device);
    ~UsbSerialServer() override;

  private:
    bool open_node_locked() override;
    void close_node_locked() override;
    int serve_locked(short revents, short& events) override;

    struct Chunk {
        std::uint64_t due_ms;
        std::vector<std::uint8_t> bytes;
    };
    std::deque<Chunk> out_;
};

} // namespace tolvex::emu
