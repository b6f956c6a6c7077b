// tolvex-emu-usb: the device model served as a USB device, a configfs
// gadget on a USB device controller (Linux with configfs, libcomposite and
// usb_f_hid or usb_f_acm, and root): by default the HID reader (vendor
// 0x0801, product 0x0003) through usb_f_hid, with --serial the serial
// reader through usb_f_acm. On a machine with dummy_hcd the same kernel
// enumerates it, so a host program finds it through usbhid (/dev/hidrawN)
// or cdc-acm (/dev/ttyACMN) as it finds the real reader.
//
// Requests come on standard input, one per line, in the control language of
// tolvex-emu, plus "unplug", "replug" and "unplug mid-reply" (the next
// reply of more than one transfer is cut after its first, and the device
// unplugged there); each gets one answer line on standard output. The
// gadget is removed at end of input or on a signal.
#include "emu/program.h"
#include "emu/usb_gadget_linux.h"

#include <cstdio>
#include <memory>

#include <CLI/CLI.hpp>

namespace {

using namespace tolvex::emu;

// The help page's first paragraph.
const char description[] =
    "tolvex-emu-usb: the card reader/writer's device model as a USB device (a "
    "configfs gadget). Standard input takes one request per line (swipe, "
    "card-present on|off, fault WORD..., track N TEXT, raw N HEX, card JSON|FILE, "
    "blank, power-on, unplug, replug, unplug mid-reply) and answers \"ok\" or "
    "\"error: ...\".";

class UsbProgram final : public ProgramServer {
  public:
    void add_options(CLI::App& app) override {
        app.add_flag("--serial", serial_, "a USB serial (CDC-ACM) reader instead of the HID one");
        app.add_option("--udc", udc_, "the USB device controller to plug into")
            ->capture_default_str();
    }
    // Until start() makes the server, the model is the program's alone.
    void with_device(const std::function<void(Device&)>& f) override {
        if (server_)
            server_->with_device(f);
        else
            f(device_);
    }
    bool start(std::string& error) override {
        if (serial_)
            server_ = std::make_unique<UsbSerialServer>(device_);
        else
            server_ = std::make_unique<UsbHidServer>(framing_);
        if (server_->start(udc_))
            return true;
        error = server_->error();
        return false;
    }
    std::string ready_text() override {
        const UsbIdentity id = serial_ ? usb_serial_identity() : usb_hid_identity();
        char ids[64];
        std::snprintf(ids, sizeof ids, " as vendor 0x%04x product 0x%04x serial ", id.vendor_id,
                      id.product_id);
        return "ok serving " + server_->device_node() + ids + id.serial_number + "\n";
    }
    bool request(const std::string& line, std::string& answer) override {
        if (line == "unplug") {
            answer = answer_of(*server_, &UsbServerBase::unplug);
        } else if (line == "replug") {
            answer = answer_of(*server_, &UsbServerBase::replug);
        } else if (line == "unplug mid-reply") {
            server_->unplug_after_first_transfer();
            answer = "ok";
        } else {
            return false;
        }
        return true;
    }
    void stop() override { server_->stop(); }

  private:
    bool serial_ = false;
    std::string udc_ = "dummy_udc.0";
    Device device_;
    HidFraming framing_{device_};
    std::unique_ptr<UsbServerBase> server_;
};

} // namespace

int main(int argc, char** argv) {
    UsbProgram server;
    return run_program(argc, argv, "tolvex-emu-usb", description, server);
}
