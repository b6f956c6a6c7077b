// The part of the thread facility that is the same on every platform.
#include "hid/thread.h"

namespace tolvex {

void TThread::Run(TThread* self) {
    if (self->abandoned_.load())
        return;
    // Nothing below the library throws; should a body do so all the same,
    // the thread ends here rather than taking the host's process down.
    try {
        self->Execute();
    } catch (...) {
    }
    if (self->FreeOnTerminate)
        delete self;
}

} // namespace tolvex
