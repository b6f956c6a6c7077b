#include "link/link_control.h"

#include "hid/hid_link.h"
#include "link/channel.h"
#include "link/serial.h"

namespace tolvex {

namespace {
const char version_text[] = "Tolvex v2.0";
const int version_max = 32;
} // namespace

int link_version(char* buf) {
    if (buf == nullptr)
        return 0;
    int n = 0;
    while (n < version_max && version_text[n] != '\0') {
        buf[n] = version_text[n];
        ++n;
    }
    buf[n] = '\0';
    return n;
}

int link_open(const char* port_name, uint32_t baud_rate) {
    // Case-sensitive, and a name shorter than three characters never
    // matches: its NUL differs from the letter it is compared with.
    const bool hid =
        port_name != nullptr && port_name[0] == 'H' && port_name[1] == 'I' && port_name[2] == 'D';
    use_hid = hid ? 1 : 0;
    // One link per process: a link of the other transport is closed first,
    // so it is never left open behind a transport that no longer reaches it.
    if (hid) {
        serial_link_close();
        return hid_link_start() == 0 ? 1 : 0;
    }
    hid_link_stop();
    if (port_name == nullptr)
        return 0;
    return serial_link_open(port_name, baud_rate);
}

void link_close() {
    if (use_hid)
        hid_link_stop();
    else
        serial_link_close();
}

} // namespace tolvex
