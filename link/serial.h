// The serial implementation of the byte channel (see channel.h for the
// contract) and the opening and closing of the port: the serial side of one
// link, whose state is a SerialLink.
#pragma once

#include <cstdint>

#include "base/transport.h"
#include "link/serial_port.h"

namespace tolvex {

// The serial transport's table, which api/ hands to link control. Its state
// of a link is a SerialLink.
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

// 1 when the port is open and configured (or already was: an open port
// keeps its name and settings), 0 otherwise with nothing left open.
int serial_link_open(SerialLink& link, const char* port_name, uint32_t baud_rate);
void serial_link_close(SerialLink& link);

int serial_send(SerialLink& link, uint32_t count, const uint8_t* bytes);
// The receive also ends once wait_limit_ms have passed, when that comes
// before its own time limits (UINT32_MAX: only those).
int serial_receive(SerialLink& link, uint32_t count, uint8_t* dest,
                   uint32_t wait_limit_ms = UINT32_MAX);
int serial_pending(SerialLink& link);

// The default link's serial side (MSR_InitComm), in static storage.
SerialLink& default_serial_link();

// The per-byte time t of the open port in ms (14400 / baud + 1), 1 while
// none is open.
uint32_t serial_byte_ms(SerialLink& link);

} // namespace tolvex
