// Where the end-to-end tests find the emulator: the port name the library
// opens, and the emulator's control line. One implementation per platform:
//  - serial_rig_posix.cpp: the emulator named by TOLVEX_E2E_PORT and
//    TOLVEX_E2E_CONTROL (paths of its terminals), or else one served
//    in-process on pseudo-terminals of its own;
//  - serial_rig_win32.cpp: TOLVEX_E2E_PORT and TOLVEX_E2E_CONTROL name COM
//    ports (e.g. COM7 and COM8) that a script mapped to a running
//    tolvex-emu.
// The control line's exchange itself is portable (serial_rig.cpp).
#pragma once

#include <string>

namespace tolvex::test {

// false with a message when the emulator cannot be reached.
bool rig_start(std::string& error);
void rig_stop();

// The name to pass to MSR_InitComm.
const char* rig_port();

// Sends one control request and waits up to 2 s for its answer line; true
// when the answer is "ok". The answer lands in *answer when given.
bool rig_control(const std::string& line, std::string* answer = nullptr);

// The platform's side of the control line: writes all of `text`; reads one
// byte, waiting a little (false when none came yet).
bool rig_control_write(const std::string& text);
bool rig_control_read_byte(char& c);

} // namespace tolvex::test
