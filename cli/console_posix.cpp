#include "cli/console.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace tolvex::cli::console {

namespace {
std::atomic<bool>* interrupt_flag = nullptr;

extern "C" void on_interrupt(int) {
    if (interrupt_flag != nullptr)
        interrupt_flag->store(true);
}
} // namespace

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

void catch_interrupt(std::atomic<bool>* flag) {
    interrupt_flag = flag;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A parent may have left them blocked (the mask survives exec).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

std::string open_hint(int os_error, bool hid) {
    if (os_error == EACCES || os_error == EPERM)
        return hid ? "the reader's /dev/hidraw node needs read and write access: install the "
                     "udev rule that comes with tolvex (or run as root)"
                   : "serial ports belong to the group dialout: sudo usermod -aG dialout $USER, "
                     "then log in again";
    if (os_error == EBUSY || os_error == EWOULDBLOCK)
        return "another program has the device open: close it and try again";
    if (os_error == ENOENT || os_error == ENODEV || os_error == ENXIO)
        return "`tolvex list` shows the devices present";
    return "";
}

} // namespace tolvex::cli::console
