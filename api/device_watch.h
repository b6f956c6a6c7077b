// tolvex_watch_start / tolvex_watch_stop: one watch per process, on a
// thread of its own, that tells the host's callback which readers and
// serial ports arrive and leave. The platform says which node changed
// (watch_os.h); the device listing (device_list.h) says what is there, so
// that a device is described the same way in a listing and in an event.
//
// What the watch holds is the devices it has reported present, each as it
// was described on arrival; its departure is reported with that same
// description (the device cannot be asked any more). Notices are taken one
// by one, in the system's order:
//  - a node that arrived is looked up in a fresh listing: reported unless
//    already held with the same identity (path, ids, serial number, stable
//    id); held
//    with another identity, the old one left first (its notice was lost);
//  - a node that left is reported from what is held, if held;
//  - an unknown change, and the start, compare the whole listing with what
//    is held: departures first, then arrivals in listing order.
// A device that is gone again before its arrival is looked up cannot be
// described and is not reported at all.
#pragma once

#include <vector>

#include "tolvex.h"

namespace tolvex::watch {

// The listing of the moment as entries (with their stable ids); empty when
// it cannot be had. Allocates: not for a message path.
std::vector<tolvex_device_entry> listed_entries();

// 1 when the watch runs (the platform's source is open and the present
// devices will be reported), 0 when a watch runs already, when called from
// the watch's own callback, or when the source cannot be opened;
// MSR_ERR_ARGUMENT for a null fn.
int start(tolvex_watch_fn fn, void* context);

// Ends the watch. From any other thread: returns once the watch's thread
// has ended, so that no callback runs or will run. From inside the
// callback: no callback follows the one running, and the thread ends by
// itself once it returns; the next start or stop collects it.
void stop();

} // namespace tolvex::watch
