// The serial implementation of the byte channel (see channel.h for the
// contract) and the opening and closing of the port: the serial side of one
// link, whose state is a SerialLink.
#pragma once

#include <cstdint>

#include "base/transport.h"
#include "link/serial_port.h"

namespace tolvex {

// The serial transport's table, which api/ hands to link control: the only
// way to the port (tests drive it the same way). Its state of a link is a
// SerialLink. open keeps an open port as it is, with its name and settings.
extern const Transport serial_transport;

// The serial side of one link: the open port, the table that opened it and
// the port's per-byte time.
struct SerialLink {
    serial_port::Port* port = nullptr;
    const serial_port::Backend* backend = nullptr;
    // 1 while the port is open and configured.
    int open = 0;
    // The open port's per-byte time t in ms; 1 while none is open.
    uint32_t byte_ms = 1;
};

// The default link's serial side (MSR_InitComm), in static storage.
SerialLink& default_serial_link();

} // namespace tolvex
