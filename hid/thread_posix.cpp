// The thread facility on POSIX threads. A thread made suspended is started
// at once and waits at a start gate until Resume opens it. POSIX has no
// forced end: ForceEnd reports failure and the thread runs on.
#include "hid/thread.h"

#include <new>
#include <pthread.h>

namespace tolvex {

struct ThreadEntry {
    static void* start(void* arg) {
        TThread* self = static_cast<TThread*>(arg);
        State* st = static_cast<State*>(self->state_);
        pthread_mutex_lock(&st->mu);
        while (!st->open)
            pthread_cond_wait(&st->cv, &st->mu);
        pthread_mutex_unlock(&st->mu);
        TThread::Run(self);
        return nullptr;
    }
    struct State {
        pthread_t thread;
        pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
        pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
        bool open = false;
    };
    static State* state(const TThread* t) { return static_cast<State*>(t->state_); }
    static void open_gate(State* st) {
        pthread_mutex_lock(&st->mu);
        st->open = true;
        pthread_cond_signal(&st->cv);
        pthread_mutex_unlock(&st->mu);
    }
};

TThread::TThread(bool create_suspended) {
    if (!create_suspended)
        return;
    ThreadEntry::State* st = new (std::nothrow) ThreadEntry::State;
    if (st == nullptr)
        return;
    state_ = st;
    if (pthread_create(&st->thread, nullptr, &ThreadEntry::start, this) != 0) {
        delete st;
        state_ = nullptr;
        return;
    }
    created_ = true;
    handle_ = static_cast<uintptr_t>(st->thread);
    id_ = handle_;
}

TThread::~TThread() {
    ThreadEntry::State* st = ThreadEntry::state(this);
    if (!created_) {
        delete st;
        return;
    }
    if (IsCurrentThread()) {
        // FreeOnTerminate: the thread is deleting its own object on its way
        // out; nobody joins it.
        pthread_detach(st->thread);
    } else {
        if (!resumed_.exchange(true)) {
            abandoned_.store(true);
            ThreadEntry::open_gate(st);
        }
        pthread_join(st->thread, nullptr);
    }
    delete st;
}

void TThread::Resume() {
    if (!created_ || resumed_.exchange(true))
        return;
    ThreadEntry::open_gate(ThreadEntry::state(this));
}

bool TThread::IsCurrentThread() const {
    return created_ && pthread_equal(pthread_self(), ThreadEntry::state(this)->thread) != 0;
}

bool TThread::ForceEnd() {
    return false;
}

} // namespace tolvex
