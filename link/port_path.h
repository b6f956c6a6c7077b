// Forming a port's device path from the name the host gave: a platform
// prefix, then the name. Portable; each platform's serial file picks its
// prefix.
#pragma once

#include <cstddef>

namespace tolvex {

// Writes prefix and name, NUL-terminated, into path (size bytes); false,
// with path unusable, when they do not fit.
inline bool join_port_path(const char* prefix, const char* name, char* path, size_t size) {
    size_t n = 0;
    const char* const parts[] = {prefix, name};
    for (const char* part : parts) {
        for (const char* p = part; *p != '\0'; ++p) {
            if (n + 1 >= size)
                return false;
            path[n++] = *p;
        }
    }
    path[n] = '\0';
    return true;
}

} // namespace tolvex
