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

// Opens `url` in the user's browser when there is one to open (a desktop
// session); false when none could be started. Never waits for the browser.
bool open_browser(const std::string& url);

} // namespace tolvex::serve
