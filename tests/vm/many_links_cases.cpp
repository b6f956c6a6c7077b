// Many links on real kernel drivers, inside the VM of the USB tests: three
// emulated readers at once, a kernel HID device through /dev/uhid, the USB
// HID gadget (usbhid, hidraw) and the USB serial gadget (cdc-acm), each on a
// link of its own from a thread of its own, running the card table and cards
// of their own (tests/links/link_cases.h). The gadgets are opened by the
// stable ids the listing gives them, the uhid reader by its path.
#include "emu/control.h"
#include "emu/hid_framing.h"
#include "emu/uhid_linux.h"
#include "emu/usb_gadget_linux.h"
#include "tests/links/link_cases.h"
#include "tolvex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::test {

// The card table runs through links here; the table header's reader and
// control() are not used.
const CardReader& card_reader() {
    static const CardReader none{"", 0, nullptr};
    return none;
}
void control(const std::string&) {
    ADD_FAILURE() << "the card table's own control() is not used here";
}

namespace {

using Clock = std::chrono::steady_clock;

template <class F> bool eventually(F f, int limit_ms = 5000) {
    const Clock::time_point start = Clock::now();
    while (!f()) {
        if (Clock::now() - start > std::chrono::milliseconds(limit_ms))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<tolvex_device_entry> listed() {
    std::vector<tolvex_device_entry> all(32);
    const int n = tolvex_list_device_entries(all.data(), static_cast<int>(all.size()));
    all.resize(n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), all.size()));
    return all;
}

// The entry with this id, or the first HID reader whose id is not one of
// `others`.
bool has_id(const std::string& id) {
    for (const tolvex_device_entry& e : listed())
        if (id == e.id)
            return true;
    return false;
}

TEST(ManyLinksVm, UhidAndBothGadgetsAtOnce) {
    emu::Device uhid_model, gadget_model, serial_model;
    emu::HidFraming uhid_framing(uhid_model), gadget_framing(gadget_model);
    emu::UhidServer uhid(uhid_framing);
    emu::UsbHidServer hid_gadget(gadget_framing);
    emu::UsbSerialServer serial_gadget(serial_model);
    ASSERT_TRUE(uhid.start()) << uhid.error();
    ASSERT_TRUE(hid_gadget.start("dummy_udc.0")) << hid_gadget.error();
    ASSERT_TRUE(serial_gadget.start("dummy_udc.1")) << serial_gadget.error();

    const std::string hid_id = "hid-sn:" + emu::usb_hid_identity().serial_number;
    const std::string acm_id = "serial-sn:" + emu::usb_serial_identity().serial_number;
    ASSERT_TRUE(eventually([&] { return has_id(hid_id) && has_id(acm_id); }))
        << "the gadgets are not listed under their ids";
    // The uhid reader: the HID reader that is not the gadget.
    std::string uhid_name;
    ASSERT_TRUE(eventually([&] {
        for (const tolvex_device_entry& e : listed())
            if (e.info.kind == TOLVEX_DEVICE_HID && hid_id != e.id)
                uhid_name = e.info.name;
        return !uhid_name.empty();
    })) << "no uhid reader listed";

    Reader readers[3];
    readers[0].name = uhid_name;
    readers[0].control = [&](const std::string& line) {
        std::string answer;
        uhid.with_device([&](emu::Device& d) { answer = emu::apply_control(d, line); });
        return answer;
    };
    readers[1].name = hid_id;
    readers[1].control = [&](const std::string& line) {
        std::string answer;
        hid_gadget.with_device([&](emu::Device& d) { answer = emu::apply_control(d, line); });
        return answer;
    };
    readers[2].name = acm_id;
    readers[2].control = [&](const std::string& line) {
        std::string answer;
        serial_gadget.with_device([&](emu::Device& d) { answer = emu::apply_control(d, line); });
        return answer;
    };
    for (Reader& r : readers) {
        char error[256];
        ASSERT_EQ(tolvex_open(r.name.c_str(), 9600, &r.link, error, sizeof error), MSR_OK)
            << r.name << ": " << error;
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            for (const CardCase& c : kCases)
                run_case(readers[i], c);
            for (int round = 0; round < unique_rounds; ++round)
                run_unique(readers[i], i, round);
        });
    for (std::thread& t : threads)
        t.join();
    for (Reader& r : readers) {
        for (const std::string& f : r.faults)
            ADD_FAILURE() << f;
        tolvex_close(r.link);
    }
    serial_gadget.stop();
    hid_gadget.stop();
    uhid.stop();
}

} // namespace
} // namespace tolvex::test
