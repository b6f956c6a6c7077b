// tolvex_reopen: a link whose reader left goes back to the same reader,
// found again by the stable id it had when the link was opened, on
// whatever node it now has. What links.cpp gives it: the open of a name on
// an existing link, with the communication test.
#pragma once

#include "api/link_object.h"

namespace tolvex {

// Opens `name` on `link` at `baud` and asks for the communication test (the
// open of tolvex_open for one name): MSR_OK or the result, the reason in
// error.
int open_on_link(tolvex_link& link, const char* name, unsigned baud, char* error, int error_size);

namespace reopen {

// Called once a link is open: keeps the stable id of the device it opened
// (link.id), looked up in the listing while the device is there. A link
// opened as "HID" (the last reader present) gets the id when one reader
// is listed; else it has none, and tolvex_reopen answers TOLVEX_NO_DEVICE.
void remember(tolvex_link& link);

} // namespace reopen
} // namespace tolvex
