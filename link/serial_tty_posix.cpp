// The BSDs and macOS: a speed_t value is the rate itself, so any rate the
// driver accepts can be asked for through plain termios. Elsewhere a rate
// without a B-constant is refused.
#include "link/serial_tty.h"

#include <cerrno>
#include <termios.h>

namespace tolvex::serial_port::tty {

bool set_other_speed(int fd, uint32_t baud) {
    if constexpr (B9600 != 9600) {
        errno = EINVAL;
        return false;
    }
    const speed_t speed = static_cast<speed_t>(baud);
    struct termios tio {};
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0)
        return false;
    int r;
    do {
        r = ::tcsetattr(fd, TCSANOW, &tio);
    } while (r != 0 && errno == EINTR);
    if (r != 0)
        return false;
    // tcsetattr succeeds when any part of the change was made: read back.
    if (::tcgetattr(fd, &tio) != 0)
        return false;
    if (::cfgetospeed(&tio) != speed || ::cfgetispeed(&tio) != speed) {
        errno = EINVAL;
        return false;
    }
    return true;
}

bool held_exclusively(int) {
    return false;
}

} // namespace tolvex::serial_port::tty
