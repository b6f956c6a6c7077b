// The transports of the library, handed to link control: the serial port
// (link/) and USB HID (hid/), which know nothing of each other. Constant
// initialisation: the table is in place before any code of the library runs.
#include "hid/hid_link.h"
#include "link/link_control.h"
#include "link/serial.h"

namespace tolvex {

const Transport* const built_in_transports[2] = {&serial_transport, &hid_transport};

void* built_in_default_state(int kind) {
    if (kind == transport_hid)
        return &default_hid_link();
    return &default_serial_link();
}

} // namespace tolvex
