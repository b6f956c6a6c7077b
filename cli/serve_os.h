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

// Writes `content` to a new file that only the user may read (0600), in the
// user's runtime folder ($XDG_RUNTIME_DIR, else a folder of the user's own
// made in the temporary one; on Windows the user's temporary folder), for a
// secret handed to another program by the file's name rather than on its
// command line, where any local user could read it. Gives the file's path
// and the folder made for it ("" when none was); false when it cannot be
// written.
bool write_handoff_file(const std::string& content, std::string& path, std::string& folder);
// Removes what write_handoff_file made.
void remove_handoff_file(const std::string& path, const std::string& folder);

// Opens `target` (a file's path) in the user's browser when there is one
// to open (a desktop session); false when none could be started. Never
// waits for the browser.
bool open_browser(const std::string& target);

} // namespace tolvex::serve
