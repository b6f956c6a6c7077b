// A programmable stand-in for the platform's device notices (watch_os.h),
// for tests of the device watch. reset() installs it at run time and
// uninstall() puts the platform's source back.
//
// Notices a test posts wait in an unbounded queue, in order, until the
// watch's wait takes them (at most `batch` at a time, as a kernel hands
// over what has queued); a wait with nothing queued blocks, as the
// platforms' do, until a notice or a wake-up. What is present is the
// device listing's business: tests add and unplug devices through the fake
// HID access (hid_os_fake.h) and post the notice the system would send.
//
// Everything here is thread-safe.
#pragma once

#include "api/watch_os.h"

namespace tolvex::test::watch_fake {

// Installs the fake as the source in use and clears the queue, every fault
// and count. Only while no watch runs.
void reset();
void uninstall();

// Queues a notice and wakes a waiting wait.
void post(watch_os::Change change, int kind, const char* node);
// The system's queue overflowed: notices were lost (an unknown change).
void lose_notices();

// Opens fail (as when the system has no such source) while true.
void fail_open(bool fail);
// A wait hands over at most this many notices (1 to watch_os::max_events;
// the default is the most).
void set_batch(int batch);

// What the tests observe.
bool is_open(); // a source is open now
int opens();    // successful opens since reset
int waits();    // calls of wait since reset
int waiting();  // waits now blocked
int queued();   // notices not yet taken

} // namespace tolvex::test::watch_fake
