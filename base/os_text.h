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

// true for the errors an open gives when another opener holds the device
// (its lock, or its exclusive mode), so that links can report the device
// as busy rather than as refused.
bool os_error_in_use(int32_t code);

} // namespace tolvex
