// Where the end-to-end tests find the emulator: the port name the library
// opens, and the emulator's control line. One implementation per platform:
//  - rig_posix.cpp: the emulator named by TOLVEX_E2E_PORT and
//    TOLVEX_E2E_CONTROL (paths of its terminals), or else one served
//    in-process on pseudo-terminals of its own;
//  - rig_win32.cpp: TOLVEX_E2E_PORT and TOLVEX_E2E_CONTROL name COM ports
//    (e.g. COM7 and COM8) that a script mapped to a running tolvex-emu.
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

} // namespace tolvex::test
