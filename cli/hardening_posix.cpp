// Keeping card data out of dumps on Linux (hardening.h).
#include "cli/hardening.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>

namespace tolvex::cli::hardening {

void keep_card_data_out_of_dumps() {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Freed blocks are filled with this byte, new ones with its complement.
    ::mallopt(M_PERTURB, 0xA5);
}

size_t heap_block_size(void* block) noexcept {
    return ::malloc_usable_size(block);
}

} // namespace tolvex::cli::hardening
