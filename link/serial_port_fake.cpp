#include "link/serial_port_fake.h"

namespace tolvex::serial_port {

namespace fake {

namespace {
State the_state;
} // namespace

State& state() {
    return the_state;
}
void reset() {
    the_state = State{};
}

} // namespace fake

namespace {

void note(char call) {
    fake::State& s = fake::state();
    if (s.call_count + 1 < static_cast<int>(sizeof s.calls))
        s.calls[s.call_count++] = call;
}

} // namespace

bool open(const char* name, const Settings& settings) {
    note('o');
    fake::State& s = fake::state();
    uint32_t n = 0;
    for (; name[n] != '\0' && n + 1 < sizeof s.name; ++n)
        s.name[n] = name[n];
    s.name[n] = '\0';
    s.settings = settings;
    s.is_open = s.open_result;
    return s.open_result;
}

void close() {
    note('c');
    fake::state().is_open = false;
}

bool purge() {
    note('p');
    return fake::state().purge_result;
}

bool write(const uint8_t* bytes, uint32_t count) {
    note('w');
    fake::State& s = fake::state();
    s.written_count = count;
    for (uint32_t i = 0; i < count && i < sizeof s.written; ++i)
        s.written[i] = bytes[i];
    return s.write_result;
}

bool read(uint8_t* dest, uint32_t count) {
    note('r');
    fake::State& s = fake::state();
    s.read_count = count;
    for (uint32_t i = 0; i < count && i < sizeof s.read_bytes; ++i)
        dest[i] = s.read_bytes[i];
    return s.read_result;
}

int pending() {
    note('n');
    return fake::state().pending_result;
}

} // namespace tolvex::serial_port
