// The thread facility on Win32 threads, made with the C runtime's
// _beginthreadex so that the runtime's per-thread state is set up.
#include "hid/thread.h"

#include <process.h>
#include <windows.h>

namespace tolvex {

struct ThreadEntry {
    static unsigned __stdcall start(void* arg) {
        TThread::Run(static_cast<TThread*>(arg));
        return 0;
    }
    static HANDLE handle(const TThread* t) { return reinterpret_cast<HANDLE>(t->handle_); }
};

TThread::TThread(bool create_suspended) {
    if (!create_suspended)
        return;
    unsigned id = 0;
    const uintptr_t h =
        _beginthreadex(nullptr, 0, &ThreadEntry::start, this, CREATE_SUSPENDED, &id);
    if (h == 0)
        return;
    created_ = true;
    handle_ = h;
    id_ = id;
}

TThread::~TThread() {
    if (!created_)
        return;
    HANDLE h = ThreadEntry::handle(this);
    if (!IsCurrentThread()) {
        if (!resumed_.exchange(true)) {
            abandoned_.store(true);
            ResumeThread(h);
        }
        WaitForSingleObject(h, INFINITE);
    }
    CloseHandle(h);
}

void TThread::Resume() {
    if (!created_ || resumed_.exchange(true))
        return;
    ResumeThread(ThreadEntry::handle(this));
}

bool TThread::IsCurrentThread() const {
    return created_ && GetCurrentThreadId() == static_cast<DWORD>(id_);
}

bool TThread::ForceEnd() {
    HANDLE h = ThreadEntry::handle(this);
    DWORD code = 0;
    if (!created_ || !GetExitCodeThread(h, &code))
        return false;
    if (!TerminateThread(h, code))
        return false;
    // TerminateThread only starts the end; the object may go once the
    // thread has.
    return WaitForSingleObject(h, 5000) == WAIT_OBJECT_0;
}

} // namespace tolvex
