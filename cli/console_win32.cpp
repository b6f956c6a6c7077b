#include "cli/console.h"

#include <io.h>
#include <stdio.h>
#include <windows.h>

namespace tolvex::cli::console {

namespace {
std::atomic<bool>* interrupt_flag = nullptr;

BOOL WINAPI on_control(DWORD type) {
    if ((type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) && interrupt_flag != nullptr) {
        interrupt_flag->store(true);
        return TRUE;
    }
    return FALSE;
}
} // namespace

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

void catch_interrupt(std::atomic<bool>* flag) {
    interrupt_flag = flag;
    SetConsoleCtrlHandler(on_control, TRUE);
}

std::string open_hint(int os_error, bool hid) {
    (void)hid;
    if (os_error == ERROR_ACCESS_DENIED || os_error == ERROR_SHARING_VIOLATION)
        return "another program has the port open: close it and try again";
    if (os_error == ERROR_FILE_NOT_FOUND || os_error == ERROR_PATH_NOT_FOUND)
        return "`tolvex list` shows the ports present";
    return "";
}

} // namespace tolvex::cli::console
