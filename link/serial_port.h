// The operating-system seam under the serial channel: the few operations
// serial.cpp needs from a platform's serial driver. One implementation per
// platform (serial_port_win32.cpp, serial_port_posix.cpp) and a fake for
// tests of the logic above it (serial_port_fake.h). Each open port is an
// object of its own, which the link that opened it holds: any number may be
// open at once, each used by one thread at a time.
//
// The channel reaches the port through a Backend table (below): the
// platform's by default, or one a test installs at run time.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace tolvex::serial_port {

// An open port. Each implementation derives its own from it.
struct Port {
  protected:
    Port() = default;
};

// Line and timing settings for an open. The read of n bytes ends at the
// latest read_constant_ms + read_per_byte_ms * n after it starts, or once
// more than read_interval_ms pass between two bytes after the first byte;
// a write of n bytes may take up to write_constant_ms + write_per_byte_ms * n.
struct Settings {
    uint32_t baud_rate;
    uint32_t queue_size; // input and output queue, bytes
    uint32_t read_interval_ms;
    uint32_t read_per_byte_ms;
    uint32_t read_constant_ms;
    uint32_t write_per_byte_ms;
    uint32_t write_constant_ms;
};

// Opens the named port for reading and writing with no other opener while
// it is open, then sets 8 data bits, no parity, one stop bit at
// settings.baud_rate, the queue sizes and the timeouts. Hardware flow
// control stays as the driver had it. Software flow control is off on
// POSIX terminals (where Linux turns it on by default); a Windows port keeps
// its own, which no Windows port starts with. The name is as the host gave it; the platform
// forms the device path. The open port when every step succeeded; nullptr
// otherwise, with nothing of the port left open (last_os_error tells why).
Port* open(const char* name, const Settings& settings);

// Releases everything open() acquired and frees the port. Harmless for
// nullptr.
void close(Port* port);

// Discards the output queue, then the input queue. false when either fails.
bool purge(Port* port);

// Transmits all count bytes in order, bounded by the write timeouts. true
// only when every byte went out; a write that completes short is false.
bool write(Port* port, const uint8_t* bytes, uint32_t count);

// Reads exactly count bytes into dest, bounded by the read timeouts and,
// when it comes first, by wait_limit_ms after the call (UINT32_MAX: the
// timeouts alone). true only when count bytes arrived; count 0 is true at
// once.
bool read(Port* port, uint8_t* dest, uint32_t count, uint32_t wait_limit_ms = UINT32_MAX);

// Bytes received and not yet read, or -1 when that cannot be learned.
// Never waits.
int pending(Port* port);

// The errno (POSIX) or GetLastError() (Windows) of the calling thread: right
// after a failed open, the error of the step that failed (the open keeps it
// across its clean-up).
int32_t last_os_error();

// The port's operations as a table. Every field is mandatory; each has the
// meaning of the function of the same name above, except that open reports
// a Status (ok with *port set; busy when another opener holds the port, or
// io_failed, with the operating system's error and the step; *port null).
// A port is handed only to the table that opened it.
struct Backend {
    Status (*open)(const char* name, const Settings& settings, Port** port);
    void (*close)(Port* port);
    bool (*purge)(Port* port);
    bool (*write)(Port* port, const uint8_t* bytes, uint32_t count);
    bool (*read)(Port* port, uint8_t* dest, uint32_t count, uint32_t wait_limit_ms);
    int (*pending)(Port* port);
};

// The platform's port: the functions above.
const Backend& platform_backend();
// The port the channel uses now: the platform's unless a test installed
// another.
const Backend& backend();
// Puts `table` in place (nullptr: the platform's again) for the opens that
// follow; a port open now stays with the table that opened it.
void use_backend(const Backend* table);

} // namespace tolvex::serial_port
