#include "link/serial.h"

#include <new>

namespace tolvex {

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

const Status not_open = status_failure(StatusCode::not_open, "serial port not open");

Status open_port(SerialLink& link, const OpenTarget& target) {
    if (link.open)
        return status_ok();
    if (target.name == nullptr)
        return status_failure(StatusCode::bad_argument, "no port name");
    if (target.baud_rate == 0)
        return status_failure(StatusCode::bad_argument, "baud rate 0");
    if (name_length(target.name) > max_port_name)
        return status_failure(StatusCode::bad_argument, "port name longer than 27 characters");
    // Per-byte time in ms: one character of 10 bits at this rate, rounded
    // generously (9600 baud gives 2 ms, any rate above 14400 gives 1 ms).
    const uint32_t t = 14400 / target.baud_rate + 1;
    serial_port::Settings s{};
    s.baud_rate = target.baud_rate;
    s.queue_size = queue_bytes;
    s.read_interval_ms = t + 20;
    s.read_per_byte_ms = t;
    s.read_constant_ms = 100;
    // 20 ms per byte plus t: the write side is deliberately generous.
    s.write_per_byte_ms = 20;
    s.write_constant_ms = t;
    const serial_port::Backend& backend = serial_port::backend();
    serial_port::Port* port = nullptr;
    const Status opened = backend.open(target.name, s, &port);
    if (opened.ok()) {
        link.port = port;
        link.backend = &backend;
        link.byte_ms = t;
        link.open = 1;
    }
    return opened;
}

Status send(SerialLink& link, uint32_t count, const uint8_t* bytes) {
    if (!link.open)
        return not_open;
    const serial_port::Backend& port = *link.backend;
    // Dropping unread input here is what makes a reply start at the first
    // byte the device sends after its command.
    if (!port.purge(link.port))
        return status_failure(StatusCode::io_failed, "purge");
    if (!port.write(link.port, bytes, count))
        return status_failure(StatusCode::io_failed, "write");
    return status_ok();
}

Status receive(SerialLink& link, uint32_t count, uint8_t* dest, uint32_t wait_limit_ms) {
    if (!link.open)
        return not_open;
    // The port's read timeouts end every read: one that ends short is the
    // same failure whether nothing or part of the reply came.
    if (!link.backend->read(link.port, dest, count, wait_limit_ms))
        return status_failure(StatusCode::timed_out, "read");
    return status_ok();
}

void close_port(SerialLink& link) {
    if (!link.open)
        return;
    link.backend->close(link.port);
    link.port = nullptr;
    link.open = 0;
    link.byte_ms = 1;
}

int pending(SerialLink& link) {
    if (!link.open)
        return -1;
    return link.backend->pending(link.port);
}

// The table's operations on a link's SerialLink; a null state has nothing
// open.
SerialLink* of(void* self) {
    return static_cast<SerialLink*>(self);
}
void* create() {
    return new (std::nothrow) SerialLink;
}
void destroy(void* self) {
    delete of(self);
}
Status open_with(void* self, const OpenTarget& target) {
    return self != nullptr ? open_port(*of(self), target)
                           : status_failure(StatusCode::no_resources, "no link state");
}
void close_with(void* self) {
    if (self != nullptr)
        close_port(*of(self));
}
Status send_with(void* self, uint32_t count, const uint8_t* bytes) {
    return self != nullptr ? send(*of(self), count, bytes) : not_open;
}
Status receive_with(void* self, uint32_t count, uint8_t* dest, uint32_t wait_limit_ms) {
    return self != nullptr ? receive(*of(self), count, dest, wait_limit_ms) : not_open;
}
int pending_with(void* self) {
    return self != nullptr ? pending(*of(self)) : -1;
}
uint32_t byte_ms_with(void* self) {
    return self != nullptr ? of(self)->byte_ms : 1;
}

} // namespace

const Transport serial_transport = {"serial",  create,       destroy,      open_with,   close_with,
                                    send_with, receive_with, pending_with, byte_ms_with};

SerialLink& default_serial_link() {
    static SerialLink link;
    return link;
}

} // namespace tolvex
