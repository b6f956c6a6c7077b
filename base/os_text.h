// The operating system's text for one of its error codes (errno on POSIX,
// GetLastError() on Windows), for messages. One file per platform
// (os_text_posix.cpp, os_text_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvex {

// Writes the text, NUL-terminated and cut to `size` bytes, without a final
// period or line end.
void os_text(int32_t code, char* out, size_t size);

} // namespace tolvex
