// The serial implementation of the byte channel (see channel.h for the
// contract) and the opening and closing of the port.
#pragma once

#include <cstdint>

#include "base/transport.h"

namespace tolvex {

// The serial transport's table, which api/ hands to link control.
extern const Transport serial_transport;

// 1 while the serial port is open and configured.
extern int serial_open;

// 1 when the port is open and configured (or already was: an open port
// keeps its name and settings), 0 otherwise with nothing left open.
int serial_link_open(const char* port_name, uint32_t baud_rate);
void serial_link_close();

int serial_send(uint32_t count, const uint8_t* bytes);
// The receive also ends once wait_limit_ms have passed, when that comes
// before its own time limits (UINT32_MAX: only those).
int serial_receive(uint32_t count, uint8_t* dest, uint32_t wait_limit_ms = UINT32_MAX);
int serial_pending();

// The per-byte time t of the open port in ms (14400 / baud + 1), 1 while
// none is open.
uint32_t serial_byte_ms();

} // namespace tolvex
