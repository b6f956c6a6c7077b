#include "base/os_text.h"

#include <cstdio>
#include <cstring>
#include <windows.h>

namespace tolvex {

void os_text(int32_t code, char* out, size_t size) {
    if (out == nullptr || size == 0)
        return;
    const DWORD room = size > 0xFFFF ? 0xFFFF : static_cast<DWORD>(size);
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, out, room, nullptr);
    while (n > 0 &&
           (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' ' || out[n - 1] == '.'))
        out[--n] = '\0';
    if (n == 0)
        std::snprintf(out, size, "Windows error %ld", static_cast<long>(code));
    // A COM port that another program holds answers "access denied".
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
        const size_t used = std::strlen(out);
        std::snprintf(out + used, size - used, " (the port may be in use by another program)");
    }
}

bool os_error_in_use(int32_t code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
}

} // namespace tolvex
