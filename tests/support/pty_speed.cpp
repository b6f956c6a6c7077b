// termios2 lives in the kernel's headers, which cannot share a translation
// unit with <termios.h>.
#include <asm/termbits.h>
#include <cstdint>
#include <sys/ioctl.h>

namespace tolvex::test {

struct LineSpeed {
    uint32_t in;
    uint32_t out;
};

LineSpeed line_speed(int fd) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return {0, 0};
    return {t.c_ispeed, t.c_ospeed};
}

} // namespace tolvex::test
