#include "tests/support/serial_port_fake.h"

namespace tolvex::test::serial_fake {

using serial_port::use_backend;

namespace {

State the_state;

void note(char call) {
    State& s = the_state;
    if (s.call_count + 1 < static_cast<int>(sizeof s.calls))
        s.calls[s.call_count++] = call;
}

Status open(const char* name, const Settings& settings) {
    note('o');
    State& s = the_state;
    uint32_t n = 0;
    for (; name[n] != '\0' && n + 1 < sizeof s.name; ++n)
        s.name[n] = name[n];
    s.name[n] = '\0';
    s.settings = settings;
    s.is_open = s.open_result;
    return s.open_result ? status_ok() : status_failure(StatusCode::io_failed, "open");
}

void close() {
    note('c');
    the_state.is_open = false;
}

bool purge() {
    note('p');
    return the_state.purge_result;
}

bool write(const uint8_t* bytes, uint32_t count) {
    note('w');
    State& s = the_state;
    s.written_count = count;
    for (uint32_t i = 0; i < count && i < sizeof s.written; ++i)
        s.written[i] = bytes[i];
    return s.write_result;
}

bool read(uint8_t* dest, uint32_t count, uint32_t wait_limit_ms) {
    note('r');
    State& s = the_state;
    s.read_count = count;
    s.read_wait_limit_ms = wait_limit_ms;
    for (uint32_t i = 0; i < count && i < sizeof s.read_bytes; ++i)
        dest[i] = s.read_bytes[i];
    return s.read_result;
}

int pending() {
    note('n');
    return the_state.pending_result;
}

const Backend fake_backend = {open, close, purge, write, read, pending};

} // namespace

State& state() {
    return the_state;
}

void reset() {
    the_state = State{};
    use_backend(&fake_backend);
}

void uninstall() {
    use_backend(nullptr);
}

const Backend& backend() {
    return fake_backend;
}

} // namespace tolvex::test::serial_fake
