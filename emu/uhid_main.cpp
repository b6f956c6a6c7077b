// tolvex-emu-uhid: the device model served as a kernel HID device through
// /dev/uhid (Linux with the uhid module, and the right to open /dev/uhid).
// A host program then finds the reader as "HID" exactly as it finds the
// real one.
//
// Requests come on standard input, one per line, in the control language of
// tolvex-emu, plus "unplug" and "replug"; each gets one answer line on
// standard output. The device goes at end of input or on a signal: the
// kernel removes it when /dev/uhid is closed, however the process ends.
#include "base/reader_ids.h"
#include "emu/program.h"
#include "emu/uhid_linux.h"

#include <cstdio>

namespace {

using namespace tolvex::emu;

// The help page's first paragraph.
const char description[] =
    "tolvex-emu-uhid: the card reader/writer's device model as a kernel HID device "
    "(/dev/uhid). Standard input takes one request per line (swipe, card-present "
    "on|off, fault WORD..., track N TEXT, raw N HEX, card JSON|FILE, blank, "
    "power-on, unplug, replug) and answers \"ok\" or \"error: ...\".";

class UhidProgram final : public ProgramServer {
  public:
    void with_device(const std::function<void(Device&)>& f) override { server_.with_device(f); }
    bool start(std::string& error) override {
        if (server_.start())
            return true;
        error = server_.error();
        return false;
    }
    std::string ready_text() override {
        char line[64];
        std::snprintf(line, sizeof line, "ok serving vendor 0x%04x product 0x%04x\n",
                      tolvex::reader_vendor_id, tolvex::reader_product_id);
        return line;
    }
    bool request(const std::string& line, std::string& answer) override {
        if (line == "unplug")
            answer = answer_of(server_, &UhidServer::unplug);
        else if (line == "replug")
            answer = answer_of(server_, &UhidServer::replug);
        else
            return false;
        return true;
    }
    void stop() override { server_.stop(); }

  private:
    Device device_;
    HidFraming framing_{device_};
    UhidServer server_{framing_};
};

} // namespace

int main(int argc, char** argv) {
    UhidProgram server;
    return run_program(argc, argv, "tolvex-emu-uhid", description, server);
}
