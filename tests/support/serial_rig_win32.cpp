#include "tests/support/serial_rig.h"

#include <chrono>
#include <cstdlib>
#include <windows.h>

namespace tolvex::test {

namespace {

std::string port;
HANDLE control = INVALID_HANDLE_VALUE;

} // namespace

bool rig_start(std::string& error) {
    const char* env_port = std::getenv("TOLVEX_E2E_PORT");
    const char* env_control = std::getenv("TOLVEX_E2E_CONTROL");
    if (env_port == nullptr || env_control == nullptr) {
        error = "set TOLVEX_E2E_PORT and TOLVEX_E2E_CONTROL to the emulator's COM ports";
        return false;
    }
    port = env_port;
    const std::string path = std::string("\\\\.\\") + env_control;
    control = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                          nullptr);
    if (control == INVALID_HANDLE_VALUE) {
        error = path + ": error " + std::to_string(GetLastError());
        return false;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(control, &dcb)) {
        dcb.BaudRate = 9600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        SetCommState(control, &dcb);
    }
    // Reads return after 50 ms with what came; rig_control loops to its
    // own deadline.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = 20;
    t.ReadTotalTimeoutConstant = 50;
    t.WriteTotalTimeoutConstant = 1000;
    if (!SetCommTimeouts(control, &t)) {
        error = "SetCommTimeouts: error " + std::to_string(GetLastError());
        return false;
    }
    return true;
}

void rig_stop() {
    if (control != INVALID_HANDLE_VALUE)
        CloseHandle(control);
    control = INVALID_HANDLE_VALUE;
}

const char* rig_port() {
    return port.c_str();
}

bool rig_control_write(const std::string& text) {
    DWORD written = 0;
    return WriteFile(control, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
           written == text.size();
}

bool rig_control_read_byte(char& c) {
    DWORD n = 0;
    // Wine reports a read that timed out empty as a failure: either way
    // nothing came yet.
    return ReadFile(control, &c, 1, &n, nullptr) && n == 1;
}

} // namespace tolvex::test
