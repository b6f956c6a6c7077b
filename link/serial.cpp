#include "link/serial.h"

#include "link/serial_port.h"

namespace tolvex {

int serial_open = 0;

namespace {

// The open port's per-byte time t in ms; 1 while none is open.
uint32_t byte_ms = 1;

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

Status open_port(const OpenTarget& target) {
    if (serial_open)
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
    const Status opened = serial_port::backend().open(target.name, s);
    if (opened.ok()) {
        byte_ms = t;
        serial_open = 1;
    }
    return opened;
}

Status send(uint32_t count, const uint8_t* bytes) {
    if (!serial_open)
        return not_open;
    const serial_port::Backend& port = serial_port::backend();
    // Dropping unread input here is what makes a reply start at the first
    // byte the device sends after its command.
    if (!port.purge())
        return status_failure(StatusCode::io_failed, "purge");
    if (!port.write(bytes, count))
        return status_failure(StatusCode::io_failed, "write");
    return status_ok();
}

Status receive(uint32_t count, uint8_t* dest, uint32_t wait_limit_ms) {
    if (!serial_open)
        return not_open;
    // The port's read timeouts end every read: one that ends short is the
    // same failure whether nothing or part of the reply came.
    if (!serial_port::backend().read(dest, count, wait_limit_ms))
        return status_failure(StatusCode::timed_out, "read");
    return status_ok();
}

// The port is still the process's one: every link shares its state.
int shared_state = 0;
void* create() {
    return &shared_state;
}
void destroy(void*) {}
Status open_with(void*, const OpenTarget& target) {
    return open_port(target);
}
void close_with(void*) {
    serial_link_close();
}
Status send_with(void*, uint32_t count, const uint8_t* bytes) {
    return send(count, bytes);
}
Status receive_with(void*, uint32_t count, uint8_t* dest, uint32_t wait_limit_ms) {
    return receive(count, dest, wait_limit_ms);
}
int pending_with(void*) {
    return serial_pending();
}
uint32_t byte_ms_with(void*) {
    return serial_byte_ms();
}

} // namespace

const Transport serial_transport = {"serial",  create,       destroy,      open_with,   close_with,
                                    send_with, receive_with, pending_with, byte_ms_with};

int serial_link_open(const char* port_name, uint32_t baud_rate) {
    OpenTarget target;
    target.name = port_name;
    target.baud_rate = baud_rate;
    return status_flag(open_port(target));
}

void serial_link_close() {
    if (!serial_open)
        return;
    serial_port::backend().close();
    serial_open = 0;
    byte_ms = 1;
}

int serial_send(uint32_t count, const uint8_t* bytes) {
    return status_flag(send(count, bytes));
}

int serial_receive(uint32_t count, uint8_t* dest, uint32_t wait_limit_ms) {
    return status_flag(receive(count, dest, wait_limit_ms));
}

uint32_t serial_byte_ms() {
    return byte_ms;
}

int serial_pending() {
    if (!serial_open)
        return -1;
    return serial_port::backend().pending();
}

} // namespace tolvex
