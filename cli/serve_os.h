// What `tolvex serve` needs from the operating system, one file per
// platform (serve_os_posix.cpp, serve_os_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvex::serve {

// Fills `out` with `n` bytes from the system's cryptographic random source
// (getrandom / BCryptGenRandom); false when it is not available.
bool random_bytes(uint8_t* out, size_t n);

// A connected socket as the HTTP server accepted it (a descriptor, or a
// SOCKET on Windows).
using SocketHandle = std::uintptr_t;

struct SocketWait {
    SocketHandle socket = 0;
    bool write = false; // else: for reading (data, or the peer's close)
    bool ready = false; // set by wait_sockets
};

// Makes reads and writes on `s` return at once instead of waiting.
void socket_nonblocking(SocketHandle s);
// Waits up to `timeout_ms` until one of `items` is ready, and marks the
// ready ones (an error or a hang-up counts as ready to read and write).
void wait_sockets(SocketWait* items, size_t n, int timeout_ms);
// > 0: bytes received; 0: the peer closed; -1: nothing yet; -2: failed.
long socket_receive(SocketHandle s, char* out, size_t n);
// >= 0: bytes sent (0: the peer's window is full); -2: failed.
long socket_send(SocketHandle s, const char* data, size_t n);
void socket_close(SocketHandle s);

// Opens `url` in the user's browser when there is one to open (a desktop
// session); false when none could be started. Never waits for the browser.
bool open_browser(const std::string& url);

} // namespace tolvex::serve
