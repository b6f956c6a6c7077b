// The wipe on Windows: SecureZeroMemory, whose volatile stores the compiler
// keeps.
#include "base/wipe.h"

#include <windows.h>

namespace tolvex {

void wipe(void* bytes, size_t count) noexcept {
    if (count != 0)
        ::SecureZeroMemory(bytes, count);
}

} // namespace tolvex
