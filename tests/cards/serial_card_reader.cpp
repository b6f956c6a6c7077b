// The shared card cases (tests/cards) over the serial line: the port the
// rig names, at 9600 baud, and the emulator's control line.
#include "tests/cards/card_cases.h"
#include "tests/support/serial_rig.h"

namespace card_cases {

const CardReader& card_reader() {
    // The rig knows its port only once the test environment has started it.
    static CardReader reader;
    reader = CardReader{e2e::rig_port(), 9600, &e2e::rig_control};
    return reader;
}

} // namespace card_cases
