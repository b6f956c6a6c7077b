#include "link/channel.h"

#include "hid/hid_link.h"
#include "link/serial.h"

namespace tolvex {

int use_hid = 0;

int comm_send(uint32_t count, const uint8_t* bytes) {
    return use_hid ? hid_send(count, bytes) : serial_send(count, bytes);
}

int comm_receive(uint32_t count, uint8_t* dest) {
    return use_hid ? hid_receive(count, dest) : serial_receive(count, dest);
}

int comm_pending() {
    return use_hid ? hid_pending() : serial_pending();
}

} // namespace tolvex
