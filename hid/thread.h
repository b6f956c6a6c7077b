// A thread facility in the shape of the classic TThread: the thread is made
// suspended at construction, Resume lets it run,
// Terminate raises the Terminated flag that Execute polls, FreeOnTerminate
// makes the thread destroy its object once Execute returns. One file per
// platform: thread_win32.cpp, thread_posix.cpp.
//
// Construction never throws. When the platform cannot make the thread,
// Created() is false and the object is inert: Resume does nothing, Execute
// never runs, and the owner deletes the object.
//
// Threads are made suspended only: C++ builds a derived class's part after
// the base constructor, so a thread started from there could run Execute on
// an object not yet built. create_suspended false is therefore refused
// (Created() false); construct suspended and Resume.
#pragma once

#include <atomic>
#include <cstdint>

namespace tolvex {

class TThread {
  public:
    explicit TThread(bool create_suspended);
    // Deleting a thread that was never resumed ends it without running
    // Execute. Deleting one that runs, other than from ForceEnd's success,
    // is not allowed; a FreeOnTerminate thread deletes itself.
    virtual ~TThread();

    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    bool Created() const { return created_; }
    // Lets a suspended thread run; once only.
    void Resume();
    void Terminate() { terminated_.store(true); }
    bool Terminated() const { return terminated_.load(); }

    // true when called on this object's own thread.
    bool IsCurrentThread() const;

    // The native thread handle (Win32 HANDLE, POSIX pthread_t) as a number.
    uintptr_t Handle() const { return handle_; }

    // Ends the thread at once, wherever it is, with the exit code it has so
    // far, and waits until it has gone. true on success: Execute will not
    // return and the object may be deleted. false when the platform cannot
    // read the exit code or end the thread, or has no such operation (POSIX):
    // the thread then runs on.
    bool ForceEnd();

    // Read by the thread once Execute returns: set it before Resume, or
    // before the Terminate that ends the body's loop.
    bool FreeOnTerminate = false;

  protected:
    // The thread's body; runs on the new thread.
    virtual void Execute() = 0;

  private:
    // Runs on the new thread once it may run: Execute, unless the object was
    // deleted while suspended, then the FreeOnTerminate deletion.
    static void Run(TThread* self);
    friend struct ThreadEntry;

    bool created_ = false;
    uintptr_t handle_ = 0;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> resumed_{false};
    std::atomic<bool> abandoned_{false}; // deleted before it was resumed
    uintptr_t id_ = 0;                   // the platform's thread id
    // Platform state: the POSIX start gate; unused on Win32, whose thread is
    // made suspended by the system.
    void* state_ = nullptr;
};

} // namespace tolvex
