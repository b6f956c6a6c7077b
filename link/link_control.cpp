#include "link/link_control.h"

#include <cstddef>

namespace tolvex {

namespace {

const char version_text[] = "Tolvex v2.0";
const int version_max = 32;

// A test's table for each transport kind, indexed by the kind; nullptr: the
// built-in one. (built_in_transports is constant-initialised in another
// file, so it is read at each call rather than copied here.)
const Transport* installed[2] = {nullptr, nullptr};

void keep_name(Link& link, const char* prefix, const char* name) {
    size_t n = 0;
    const char* const parts[] = {prefix, name};
    for (const char* part : parts)
        for (const char* p = part; p != nullptr && *p != '\0' && n + 1 < sizeof link.last_name; ++p)
            link.last_name[n++] = *p;
    link.last_name[n] = '\0';
}

int kind_index(int kind) {
    return kind == transport_hid ? 1 : 0;
}

// Constant-initialised: in place before any code of the library runs.
Link the_default{trace::default_trace};

// Whether the state of `kind` is the default link's static one.
bool static_state(const Link& link, int kind) {
    return &link == &the_default && link.channel.made_by[kind] == built_in_transports[kind];
}

// The state of `kind` for the table that serves it now, made when missing
// (or when it was made by another table: a test's fake, or the built-in
// one after a fake). false when it cannot be had.
bool have_state(Link& link, int kind) {
    Channel& ch = link.channel;
    const Transport& t = transport_for(kind);
    if (ch.made_by[kind] == &t && ch.state[kind] != nullptr)
        return true;
    if (ch.made_by[kind] != nullptr && !static_state(link, kind))
        ch.made_by[kind]->destroy(ch.state[kind]);
    if (&link == &the_default && &t == built_in_transports[kind])
        ch.state[kind] = built_in_default_state(kind);
    else
        ch.state[kind] = t.create();
    ch.made_by[kind] = ch.state[kind] != nullptr ? &t : nullptr;
    return ch.state[kind] != nullptr;
}

// Closes the link of `kind`, if its state is there.
void close_kind(Channel& ch, int kind) {
    const Transport& t = transport_for(kind);
    if (ch.made_by[kind] == &t)
        t.close(ch.state[kind]);
}

} // namespace

void link_release(Link& link) {
    Channel& ch = link.channel;
    for (int kind = 0; kind < 2; ++kind) {
        if (ch.made_by[kind] != nullptr) {
            ch.made_by[kind]->close(ch.state[kind]);
            if (!static_state(link, kind))
                ch.made_by[kind]->destroy(ch.state[kind]);
        }
        ch.made_by[kind] = nullptr;
        ch.state[kind] = nullptr;
    }
}

Link& default_link() {
    return the_default;
}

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

Status link_open_target(Link& link, int kind, const OpenTarget& target) {
    Channel& ch = link.channel;
    ch.kind = kind == transport_hid ? 1 : 0;
    // One transport per link: a link of the other transport is closed
    // first, so it is never left open behind a transport that no longer
    // reaches it.
    close_kind(ch, ch.kind ? transport_serial : transport_hid);
    // Every open records its outcome here, and only here.
    if (ch.kind)
        keep_name(link, target.name != nullptr ? "HID:" : "HID", target.name);
    else
        keep_name(link, "", target.name);
    if (!have_state(link, ch.kind))
        link.last_open = status_failure(StatusCode::no_resources, "link state not made");
    else
        link.last_open = transport_for(ch.kind).open(ch.state[ch.kind], target);
    return link.last_open;
}

int link_open(Link& link, const char* port_name, uint32_t baud_rate) {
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
    return status_flag(link_open_target(link, hid ? transport_hid : transport_serial, target));
}

int link_open_hid(Link& link, const char* path) {
    if (path != nullptr && path[0] == 'H' && path[1] == 'I' && path[2] == 'D' && path[3] == ':')
        path += 4;
    // The path names the one device to use: a HID link open now goes first.
    close_kind(link.channel, transport_hid);
    OpenTarget target;
    target.name = path;
    if (path == nullptr) {
        keep_name(link, "HID:", nullptr);
        link.channel.kind = transport_hid;
        link.last_open = status_failure(StatusCode::bad_argument, "no path");
        return 0;
    }
    return status_flag(link_open_target(link, transport_hid, target));
}

void link_close(Link& link) {
    close_kind(link.channel, link.channel.kind);
}

int link_open(const char* port_name, uint32_t baud_rate) {
    return link_open(the_default, port_name, baud_rate);
}
int link_open_hid(const char* path) {
    return link_open_hid(the_default, path);
}
void link_close() {
    link_close(the_default);
}
const Status& link_last_open_status() {
    return the_default.last_open;
}
const char* link_last_open_name() {
    return the_default.last_name;
}

} // namespace tolvex
