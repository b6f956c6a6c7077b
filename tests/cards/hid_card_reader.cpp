// The shared card cases (tests/cards) over USB HID: "HID", and the control
// language applied to the rig's device model.
#include "emu/control.h"
#include "tests/cards/card_cases.h"
#include "tests/support/hid_rig.h"

namespace tolvex::test {

namespace {

bool control(const std::string& line, std::string* answer) {
    std::string said;
    tolvex::test::rig().with_device(
        [&](tolvex::emu::Device& d) { said = tolvex::emu::apply_control(d, line); });
    if (answer != nullptr)
        *answer = said;
    return said == "ok";
}

} // namespace

const CardReader& card_reader() {
    static const CardReader reader{"HID", 0, &control};
    return reader;
}

} // namespace tolvex::test
