// Keeping card data out of dumps on Windows (hardening.h): no critical-error
// or fault dialog, and a fault that nothing handles ends the process at
// once, before Windows Error Reporting would collect a dump of it.
#include "cli/hardening.h"

#include <malloc.h>
#include <windows.h>

namespace tolvex::cli::hardening {

namespace {

LONG WINAPI end_without_report(EXCEPTION_POINTERS* e) {
    ::TerminateProcess(::GetCurrentProcess(), e->ExceptionRecord->ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

void keep_card_data_out_of_dumps() {
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    ::SetUnhandledExceptionFilter(end_without_report);
}

size_t heap_block_size(void* block) noexcept {
    return ::_msize(block);
}

} // namespace tolvex::cli::hardening
