#include "tool/stop_signals.h"

#include <windows.h>

namespace tolvex::tool {

namespace {

std::atomic<bool>* stop_flag = nullptr;
void (*stop_hook)() = nullptr;

BOOL WINAPI on_control(DWORD type) {
    if ((type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) && stop_flag != nullptr) {
        stop_flag->store(true);
        if (stop_hook != nullptr)
            stop_hook();
        return TRUE;
    }
    return FALSE;
}

} // namespace

// A console has no SIGHUP; closing it ends the process.
void catch_stop_signals(std::atomic<bool>* flag, void (*hook)(), HangUp) {
    stop_flag = flag;
    stop_hook = hook;
    SetConsoleCtrlHandler(on_control, TRUE);
}

int stop_exit_code() {
    return 130;
}

} // namespace tolvex::tool
