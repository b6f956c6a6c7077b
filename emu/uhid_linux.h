// Serves the emulated reader as a kernel HID device through /dev/uhid, so
// that the library's hidraw backend talks to it as to the real reader:
// vendor 0x0801, product 0x0003, bus USB, the descriptor of hid_framing.h.
//
// One server thread waits on the uhid descriptor and a wake-up pipe and
// keeps draining the kernel's events (it queues only a few dozen):
//  - UHID_SET_REPORT of a feature report (data with the report-ID byte in
//    front, as hidraw passes it) goes to the framing, and is answered with
//    UHID_SET_REPORT_REPLY of the same id: error 0, or EIO for a report the
//    device does not take. The host's ioctl waits for that answer.
//  - UHID_GET_REPORT is answered with an EIO reply: the device has no
//    report to give that way.
//  - UHID_START/STOP and UHID_OPEN/CLOSE are tracked; output reports are
//    ignored.
//  - Each reply of the model goes out as UHID_INPUT2 reports, after the
//    delay the model asks for.
//
// Linux only; the model and the framing are portable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "emu/hid_framing.h"
#include "emu/server_thread.h"

namespace tolvex::emu {

class UhidServer {
  public:
    explicit UhidServer(HidFraming& framing);
    ~UhidServer();
    UhidServer(const UhidServer&) = delete;
    UhidServer& operator=(const UhidServer&) = delete;

    // Opens /dev/uhid, creates the device and starts the server thread.
    // False with error() set when any step fails; nothing is left open then.
    bool start();
    // Unplugs the device if it is plugged, ends the thread, closes /dev/uhid.
    void stop();

    // UHID_DESTROY: the device vanishes for the host at once (a pending read
    // fails, the hidraw node goes). Replies not yet sent are dropped.
    bool unplug();
    // UHID_CREATE2 again after an unplug.
    bool replug();
    bool plugged() const { return plugged_.load(); }

    // Runs f on the model under the server's lock (the model is not
    // thread-safe), then lets the server send what f made the model reply.
    void with_device(const std::function<void(Device&)>& f);

    // Openers of the hidraw node, as UHID_OPEN/UHID_CLOSE told.
    int host_openers() const { return openers_.load(); }
    std::uint32_t feature_reports() const { return feature_reports_.load(); }
    std::uint32_t input_reports() const { return input_reports_.load(); }
    std::uint32_t refused_reports() const { return refused_reports_.load(); }
    // What went wrong last (opening, creating, destroying, or an event write).
    std::string error() const;

  private:
    void run();
    void handle_events();
    bool write_event(const void* event, const char* what);
    bool create_locked();
    bool destroy_locked();
    int send_due_locked(std::uint64_t now_ms); // poll time-out until the next one

    HidFraming& framing_;
    mutable std::mutex mutex_; // the model, the framing, the queue and every write to fd_
    ReplySchedule schedule_;
    int fd_ = -1;
    ServerThread thread_;
    std::atomic<bool> plugged_{false};
    std::atomic<int> openers_{0};
    std::atomic<std::uint32_t> feature_reports_{0};
    std::atomic<std::uint32_t> input_reports_{0};
    std::atomic<std::uint32_t> refused_reports_{0};
    std::string error_;
};

} // namespace tolvex::emu
