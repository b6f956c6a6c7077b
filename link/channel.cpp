#include "link/channel.h"

#include "link/transport.h"

namespace tolvex {

int use_hid = 0;

// Each operation looks at use_hid afresh: the transport of the link last
// asked for serves it, whatever is open.
int comm_send(uint32_t count, const uint8_t* bytes) {
    return status_flag(transport_for(use_hid).send(count, bytes));
}

int comm_receive(uint32_t count, uint8_t* dest) {
    return status_flag(transport_for(use_hid).receive(count, dest));
}

int comm_pending() {
    return transport_for(use_hid).pending();
}

} // namespace tolvex
