// The wipe of dead stack (base/wipe.h): a frame of 64 KiB below the caller,
// wiped, which the compiler may neither drop nor inline away.
#include "base/wipe.h"

namespace tolvex {

__attribute__((noinline)) void wipe_dead_stack() noexcept {
    unsigned char frame[64 * 1024];
    wipe(frame, sizeof frame);
}

} // namespace tolvex
