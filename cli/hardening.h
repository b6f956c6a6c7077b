// What the tools (tolvex and tolvex serve) do to their own process for the
// card data they handle, before anything else: no core dump and no crash
// report holds a copy, and a heap block is wiped when it is freed (the
// program's operator delete: cli/private_heap.cpp). One file per platform
// (hardening_posix.cpp, hardening_win32.cpp). The library itself changes
// no process-wide setting: that is its host's to choose (include/tolvex.h).
#pragma once

#include <cstddef>

namespace tolvex::cli::hardening {

// Linux: RLIMIT_CORE 0 (soft and hard, so that nothing in the process can
// raise it again), PR_SET_DUMPABLE 0 (no core even through a core_pattern
// pipe, and no ptrace or /proc/PID/mem for other processes of the user),
// and glibc's M_PERTURB, which overwrites what the C library's free()
// takes back (blocks the C++ heap does not pass through operator delete).
// Windows: no error dialog or Windows Error Reporting dump of the process
// (SetErrorMode, an unhandled-exception filter that ends the process).
void keep_card_data_out_of_dumps();

// The usable size of a block malloc() gave, for the wipe before its free
// (malloc_usable_size, _msize).
size_t heap_block_size(void* block) noexcept;

} // namespace tolvex::cli::hardening
