#include "link/serial.h"

#include "link/serial_port.h"

namespace tolvex {

int serial_open = 0;

namespace {

// The device path is "\\.\" and the name in 31 characters on Windows; the
// same limit holds for every platform so that a name that works on one works
// on all.
const uint32_t max_port_name = 27;
const uint32_t queue_bytes = 2048;

uint32_t name_length(const char* name) {
    uint32_t n = 0;
    while (n <= max_port_name && name[n] != '\0')
        ++n;
    return n;
}

} // namespace

int serial_link_open(const char* port_name, uint32_t baud_rate) {
    if (serial_open)
        return 1;
    if (port_name == nullptr || baud_rate == 0 || name_length(port_name) > max_port_name)
        return 0;
    // Per-byte time in ms: one character of 10 bits at this rate, rounded
    // generously (9600 baud gives 2 ms, any rate above 14400 gives 1 ms).
    const uint32_t t = 14400 / baud_rate + 1;
    serial_port::Settings s{};
    s.baud_rate = baud_rate;
    s.queue_size = queue_bytes;
    s.read_interval_ms = t + 20;
    s.read_per_byte_ms = t;
    s.read_constant_ms = 100;
    // 20 ms per byte plus t: the write side is deliberately generous.
    s.write_per_byte_ms = 20;
    s.write_constant_ms = t;
    if (!serial_port::open(port_name, s))
        return 0;
    serial_open = 1;
    return 1;
}

void serial_link_close() {
    if (!serial_open)
        return;
    serial_port::close();
    serial_open = 0;
}

int serial_send(uint32_t count, const uint8_t* bytes) {
    if (!serial_open)
        return 0;
    // Dropping unread input here is what makes a reply start at the first
    // byte the device sends after its command.
    if (!serial_port::purge())
        return 0;
    return serial_port::write(bytes, count) ? 1 : 0;
}

int serial_receive(uint32_t count, uint8_t* dest) {
    if (!serial_open)
        return 0;
    return serial_port::read(dest, count) ? 1 : 0;
}

int serial_pending() {
    if (!serial_open)
        return -1;
    return serial_port::pending();
}

} // namespace tolvex
