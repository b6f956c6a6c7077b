// A programmable stand-in for the serial port (serial_port.h), for tests of
// the channel logic above it. It records every call and answers as told.
// It is a backend table of its own: reset() installs it in place of the
// platform's port (serial_port::use_backend), uninstall() puts the
// platform's back. Each open gives a port object of its own, so several
// links can hold fake ports at once: a name given to add_port() has a
// state of its own, every other name shares the default state().
#pragma once

#include "link/serial_port.h"

#include <cstdint>

namespace tolvex::test::serial_fake {

using serial_port::Backend;
using serial_port::Settings;

struct State {
    // Answers.
    bool open_result = true;
    bool purge_result = true;
    bool write_result = true;
    bool read_result = true;
    int pending_result = 0;
    uint8_t read_bytes[64] = {}; // what a read places, up to its count
    // Record.
    char calls[64] = {}; // one letter per call: o c p w r n (pending)
    int call_count = 0;
    bool is_open = false;
    char name[64] = {};
    Settings settings{};
    uint8_t written[64] = {};
    uint32_t written_count = 0;
    uint32_t read_count = 0;
    uint32_t read_wait_limit_ms = 0;
};

// The default state; reset() puts it (and every added port's) back to the
// defaults above and makes the fake the port in use.
State& state();
// The state of the ports opened under `name` from now on (up to 8 names).
State& add_port(const char* name);
void reset();
void uninstall();
const Backend& backend();

} // namespace tolvex::test::serial_fake
