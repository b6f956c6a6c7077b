// Link control: the one device link of the process and its transport.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/transport.h"

namespace tolvex {

// The transports link control dispatches on, indexed by TransportKind. Link
// control knows no transport by name: the layer above it, which sees them
// all, defines this table (api/transports.cpp).
extern const Transport* const built_in_transports[2];

// The table that serves `kind` now.
const Transport& transport_for(int kind);

// Puts `table` in place for `kind` (a test's fake transport); nullptr puts
// the built-in table back. Returns the table it replaced. Call it only while
// no channel operation runs.
const Transport* install_transport(int kind, const Transport* table);

// Copies the version text and a NUL into buf; the number of characters.
int link_version(char* buf);

// MSR_InitComm: a name beginning "HID" selects the HID transport, any other
// the serial port. 1 when the link is open, 0 when opening failed.
int link_open(const char* port_name, uint32_t baud_rate);

// Selects `kind` (sets use_hid), closes a link of the other kind, and opens
// `target` with the kind's transport. Every open of the link goes through
// here, so its outcome is recorded in one place (link_last_open_status).
Status link_open_target(int kind, const OpenTarget& target);

// tolvex_open_hid: the one HID reader at `path` ("HID:" before it is
// skipped); a HID link open before is closed first. 1 or 0 as link_open.
int link_open_hid(const char* path);

// MSR_ExitComm: closes the link of the selected transport; use_hid stays.
void link_close();

// How the last open ended (ok when it succeeded or none was tried), with
// the operating-system error of the step that failed.
const Status& link_last_open_status();
// The name the last open was given ("HID" for the last reader present,
// "HID:<path>" for one reader), cut to 63 characters; "" for none.
const char* link_last_open_name();

} // namespace tolvex
