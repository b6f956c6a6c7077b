#include "tests/support/serial_port_fake.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tolvex::test::serial_fake {

using serial_port::use_backend;

namespace {

State the_state;

struct Named {
    char name[64] = "";
    State state;
};
Named named[8];

// One open port: the state it reports to.
struct FakePort : serial_port::Port {
    State* state = nullptr;
};

State& of(serial_port::Port* port) {
    return *static_cast<FakePort*>(port)->state;
}

void note(State& s, char call) {
    if (s.call_count + 1 < static_cast<int>(sizeof s.calls))
        s.calls[s.call_count++] = call;
}

State& state_for(const char* name) {
    for (Named& n : named)
        if (n.name[0] != '\0' && std::strcmp(n.name, name) == 0)
            return n.state;
    return the_state;
}

Status open(const char* name, const Settings& settings, serial_port::Port** port) {
    State& s = state_for(name);
    note(s, 'o');
    *port = nullptr;
    uint32_t n = 0;
    for (; name[n] != '\0' && n + 1 < sizeof s.name; ++n)
        s.name[n] = name[n];
    s.name[n] = '\0';
    s.settings = settings;
    s.is_open = s.open_result;
    if (!s.open_result)
        return status_failure(StatusCode::io_failed, "open");
    FakePort* p = new FakePort;
    p->state = &s;
    *port = p;
    return status_ok();
}

void close(serial_port::Port* port) {
    State& s = of(port);
    note(s, 'c');
    s.is_open = false;
    delete static_cast<FakePort*>(port);
}

bool purge(serial_port::Port* port) {
    note(of(port), 'p');
    return of(port).purge_result;
}

bool write(serial_port::Port* port, const uint8_t* bytes, uint32_t count) {
    State& s = of(port);
    note(s, 'w');
    s.written_count = count;
    for (uint32_t i = 0; i < count && i < sizeof s.written; ++i)
        s.written[i] = bytes[i];
    return s.write_result;
}

bool read(serial_port::Port* port, uint8_t* dest, uint32_t count, uint32_t wait_limit_ms) {
    State& s = of(port);
    note(s, 'r');
    s.read_count = count;
    s.read_wait_limit_ms = wait_limit_ms;
    for (uint32_t i = 0; i < count && i < sizeof s.read_bytes; ++i)
        dest[i] = s.read_bytes[i];
    return s.read_result;
}

int pending(serial_port::Port* port) {
    note(of(port), 'n');
    return of(port).pending_result;
}

const Backend fake_backend = {open, close, purge, write, read, pending};

} // namespace

State& state() {
    return the_state;
}

State& add_port(const char* name) {
    for (Named& n : named)
        if (n.name[0] == '\0' || std::strcmp(n.name, name) == 0) {
            std::snprintf(n.name, sizeof n.name, "%s", name);
            return n.state;
        }
    std::abort(); // more names than the fake keeps: a fault of the test
}

void reset() {
    the_state = State{};
    for (Named& n : named)
        n.state = State{};
    use_backend(&fake_backend);
}

void uninstall() {
    use_backend(nullptr);
}

const Backend& backend() {
    return fake_backend;
}

} // namespace tolvex::test::serial_fake
