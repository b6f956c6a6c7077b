// Linux: any line speed through termios2 and BOTHER, and the exclusive-mode
// query. <termios.h> is not included: its struct termios is not the
// kernel's, and the two cannot share a translation unit.
#include "link/serial_tty.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace tolvex::serial_port::tty {

namespace {

int ioctl_retry(int fd, unsigned long request, void* arg) {
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r != 0 && errno == EINTR);
    return r;
}

bool close_enough(uint32_t got, uint32_t want) {
    const uint64_t diff = got > want ? got - want : want - got;
    return diff * 100 <= uint64_t{want} * 3;
}

} // namespace

bool set_other_speed(int fd, uint32_t baud) {
    struct termios2 tio {};
    if (ioctl_retry(fd, TCGETS2, &tio) != 0)
        return false;
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = baud;
    tio.c_ospeed = baud;
    if (ioctl_retry(fd, TCSETS2, &tio) != 0)
        return false;
    // The driver reports the rate its clock really gives.
    if (ioctl_retry(fd, TCGETS2, &tio) != 0)
        return false;
    if (!close_enough(tio.c_ospeed, baud) || !close_enough(tio.c_ispeed, baud)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool held_exclusively(int fd) {
    int exclusive = 0;
    if (ioctl_retry(fd, TIOCGEXCL, &exclusive) != 0)
        return false; // a kernel without the query: TIOCEXCL alone guards
    return exclusive != 0;
}

} // namespace tolvex::serial_port::tty
