#include "base/os_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tolvex {

void os_text(int32_t code, char* out, size_t size) {
    if (out == nullptr || size == 0)
        return;
    // The only open step that fails with EWOULDBLOCK is the lock another
    // opener holds: say so rather than "Resource temporarily unavailable".
    if (code == EWOULDBLOCK || code == EAGAIN)
        std::snprintf(out, size, "in use by another program (it holds the lock)");
    else if (code == EBUSY)
        std::snprintf(out, size, "%s (another program holds it)", std::strerror(code));
    else
        std::snprintf(out, size, "%s", std::strerror(code));
}

bool os_error_in_use(int32_t code) {
    return code == EWOULDBLOCK || code == EAGAIN || code == EBUSY;
}

} // namespace tolvex
