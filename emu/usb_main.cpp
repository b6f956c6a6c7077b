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
// gadget is removed at end of input.
#include "emu/card_options.h"
#include "emu/control.h"
#include "emu/usb_gadget_linux.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "cli/help_format.h"

#include <CLI/CLI.hpp>

int main(int argc, char** argv) {
    using namespace tolvex::emu;
    CardOptions options;
    std::string error;
    bool serial = false;
    std::string udc = "dummy_udc.0";

    CLI::App app("tolvex-emu-usb: the card reader/writer's device model as a USB device (a "
                 "configfs gadget). Standard input takes one request per line (swipe, "
                 "card-present on|off, fault WORD..., track N TEXT, raw N HEX, card JSON|FILE, "
                 "blank, power-on, unplug, replug, unplug mid-reply) and answers \"ok\" or "
                 "\"error: ...\".",
                 "tolvex-emu-usb");
    tolvex::help::use_tool_words(app);
    app.add_flag("--serial", serial, "a USB serial (CDC-ACM) reader instead of the HID one");
    app.add_option("--udc", udc, "the USB device controller to plug into")->capture_default_str();
    add_card_options(app, options, "tolvex-emu-usb");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);
        std::fputs(tolvex::help::failure(app, e).c_str(), stderr);
        return 2;
    }
    if (!finish_card_options(options, error)) {
        std::fprintf(stderr, "tolvex-emu-usb: %s\n", error.c_str());
        return 2;
    }

    Device device;
    apply_card_options(options, device);
    std::shared_ptr<std::FILE> trace = start_trace(options, device, error);
    if (!options.trace_file.empty() && trace == nullptr) {
        std::fprintf(stderr, "tolvex-emu-usb: %s\n", error.c_str());
        return 1;
    }
    HidFraming framing(device);
    std::unique_ptr<UsbServerBase> server;
    if (serial)
        server = std::make_unique<UsbSerialServer>(device);
    else
        server = std::make_unique<UsbHidServer>(framing);
    if (!server->start(udc)) {
        std::fprintf(stderr, "tolvex-emu-usb: %s\n", server->error().c_str());
        return 1;
    }
    const UsbIdentity id = serial ? usb_serial_identity() : usb_hid_identity();
    std::printf("ok serving %s as vendor 0x%04x product 0x%04x serial %s\n",
                server->device_node().c_str(), id.vendor_id, id.product_id,
                id.serial_number.c_str());
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string answer = "ok";
        if (line == "unplug") {
            if (!server->unplug())
                answer = "error: " + server->error();
        } else if (line == "replug") {
            if (!server->replug())
                answer = "error: " + server->error();
        } else if (line == "unplug mid-reply") {
            server->unplug_after_first_transfer();
        } else {
            server->with_device([&](Device& d) { answer = apply_control(d, line); });
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    server->stop();
    return 0;
}
