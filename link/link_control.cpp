#include "link/link_control.h"

#include <cstddef>

#include "link/channel.h"

namespace tolvex {

namespace {

const char version_text[] = "Tolvex v2.0";
const int version_max = 32;

// A test's table for each transport kind, indexed by use_hid's value;
// nullptr: the built-in one. (built_in_transports is constant-initialised in
// another file, so it is read at each call rather than copied here.)
const Transport* installed[2] = {nullptr, nullptr};

Status last_open = status_ok();
char last_name[64] = "";

void keep_name(const char* prefix, const char* name) {
    size_t n = 0;
    const char* const parts[] = {prefix, name};
    for (const char* part : parts)
        for (const char* p = part; p != nullptr && *p != '\0' && n + 1 < sizeof last_name; ++p)
            last_name[n++] = *p;
    last_name[n] = '\0';
}

int kind_index(int kind) {
    return kind == transport_hid ? 1 : 0;
}

} // namespace

const Transport& transport_for(int kind) {
    const int i = kind_index(kind);
    return installed[i] != nullptr ? *installed[i] : *built_in_transports[i];
}

const Transport* install_transport(int kind, const Transport* table) {
    const Transport* before = &transport_for(kind);
    installed[kind_index(kind)] = table;
    return before;
}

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

Status link_open_target(int kind, const OpenTarget& target) {
    use_hid = kind == transport_hid ? 1 : 0;
    // One link per process: a link of the other transport is closed first,
    // so it is never left open behind a transport that no longer reaches it.
    transport_for(use_hid ? transport_serial : transport_hid).close();
    // Every open records its outcome here, and only here.
    if (use_hid)
        keep_name(target.name != nullptr ? "HID:" : "HID", target.name);
    else
        keep_name("", target.name);
    last_open = transport_for(use_hid).open(target);
    return last_open;
}

int link_open(const char* port_name, uint32_t baud_rate) {
    // Case-sensitive, and a name shorter than three characters never
    // matches: its NUL differs from the letter it is compared with.
    const bool hid =
        port_name != nullptr && port_name[0] == 'H' && port_name[1] == 'I' && port_name[2] == 'D';
    OpenTarget target;
    // The rest of a "HID" name and the baud rate do not matter: the last
    // reader present is opened.
    if (!hid) {
        target.name = port_name;
        target.baud_rate = baud_rate;
    }
    return status_flag(link_open_target(hid ? transport_hid : transport_serial, target));
}

int link_open_hid(const char* path) {
    if (path != nullptr && path[0] == 'H' && path[1] == 'I' && path[2] == 'D' && path[3] == ':')
        path += 4;
    // The path names the one device to use: a HID link open now goes first.
    transport_for(transport_hid).close();
    OpenTarget target;
    target.name = path;
    if (path == nullptr) {
        keep_name("HID:", nullptr);
        use_hid = 1;
        last_open = status_failure(StatusCode::bad_argument, "no path");
        return 0;
    }
    return status_flag(link_open_target(transport_hid, target));
}

void link_close() {
    transport_for(use_hid).close();
}

const Status& link_last_open_status() {
    return last_open;
}

const char* link_last_open_name() {
    return last_name;
}

} // namespace tolvex
