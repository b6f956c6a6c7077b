// The wipe on POSIX systems: explicit_bzero (glibc 2.25 and later, musl,
// the BSDs), which the compiler treats as a use of the bytes it clears.
#include "base/wipe.h"

#include <string.h>

namespace tolvex {

void wipe(void* bytes, size_t count) noexcept {
    if (count != 0)
        ::explicit_bzero(bytes, count);
}

} // namespace tolvex
