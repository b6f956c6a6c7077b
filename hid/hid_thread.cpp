#include "hid/hid_thread.h"

#include <chrono>
#include <thread>

#include "hid/hid_device.h"
#include "hid/hid_link.h"
#include "hid/hid_link_internal.h"

namespace tolvex {

THidThread::THidThread(bool create_suspended, HidLink& link)
    : TThread(create_suspended), link_(link) {
    FreeOnTerminate = true;
}

void THidThread::Execute() {
    HidLink& link = link_;
    while (!Terminated()) {
        uint32_t length = link.device.GetInputReportLength();
        if (length > hid_report_size)
            length = hid_report_size;
        uint32_t got = 0;
        const CHIDDevice::Result r = link.device.ReadInputReport(link.report, length, 1, &got);
        if (r == CHIDDevice::timed_out)
            continue;
        if (r != CHIDDevice::ok) {
            // On this thread the stop never waits; it ends this loop when it
            // closes the device, and changes nothing when the host is
            // already stopping the link.
            // A device closed behind the link's back (not by a stop) would
            // make every read fail at once: wait a little rather than spin.
            if (hid_link_stop(link) == HidStop::none_ended && !Terminated())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        hid_accept_report(link, link.report);
    }
    hid_reader_finished(link, this);
}

} // namespace tolvex
