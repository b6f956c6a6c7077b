// Link control: opening and closing a link over its transports. A Link is
// everything one link keeps apart from the transports' own state, which its
// channel holds: the channel (transport kind, budget, trace) and the last
// open's outcome. The default link, on which the MSR_ exports act, is
// default_link(); every other link is made by its owner (api/).
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/transport.h"
#include "link/channel.h"

namespace tolvex {

// The transports link control dispatches on, indexed by TransportKind. Link
// control knows no transport by name: the layer above it, which sees them
// all, defines this table (api/transports.cpp).
extern const Transport* const built_in_transports[2];

// The default link's state of each built-in transport, in static storage
// (defined with the table, api/transports.cpp).
void* built_in_default_state(int kind);

// The table that serves `kind` now.
const Transport& transport_for(int kind);

// Puts `table` in place for `kind` (a test's fake transport); nullptr puts
// the built-in table back. Returns the table it replaced. Call it only while
// no channel operation runs.
const Transport* install_transport(int kind, const Transport* table);

struct Link {
    Channel channel;
    // How the last open ended (ok when it succeeded or none was tried),
    // with the operating-system error of the step that failed, and the
    // name it was given, cut to 63 characters.
    Status last_open = status_ok();
    char last_name[64] = "";

    constexpr explicit Link(trace::Tracer& tracer) : channel(tracer) {}
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
};

// The link of the MSR_ exports.
Link& default_link();

// Copies the version text and a NUL into buf; the number of characters.
int link_version(char* buf);

// MSR_InitComm: a name beginning "HID" selects the HID transport, any other
// the serial port. 1 when the link is open, 0 when opening failed.
int link_open(Link& link, const char* port_name, uint32_t baud_rate);

// Selects `kind`, closes a link of the other kind, and opens `target` with
// the kind's transport. Every open of a link goes through here, so its
// outcome is recorded in one place (Link::last_open).
Status link_open_target(Link& link, int kind, const OpenTarget& target);

// tolvex_open_hid: the one HID reader at `path` ("HID:" before it is
// skipped); a HID link open before is closed first. 1 or 0 as link_open.
int link_open_hid(Link& link, const char* path);

// MSR_ExitComm: closes the link of the selected transport; the kind stays.
void link_close(Link& link);

// Closes both transports' links and frees their states, before a link that
// is not the default one goes. (The default link is never released: its
// host closes it with MSR_ExitComm, and nothing of it runs at process exit.)
void link_release(Link& link);

// The default link's, for the exports that have no link argument.
int link_open(const char* port_name, uint32_t baud_rate);
int link_open_hid(const char* path);
void link_close();
const Status& link_last_open_status();
const char* link_last_open_name();

} // namespace tolvex
