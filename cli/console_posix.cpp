#include "cli/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::cli::console {

bool stderr_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

std::string open_hint(int os_error, const std::string& port) {
    const bool hid = port.compare(0, 3, "HID") == 0;
    if (os_error == EACCES || os_error == EPERM)
        return hid ? "the reader's /dev/hidraw node needs read and write access: install the "
                     "udev rule that comes with tolvex (or run as root)"
                   : "serial ports belong to the group dialout: sudo usermod -aG dialout $USER, "
                     "then log in again";
    if (os_error == EBUSY || os_error == EWOULDBLOCK)
        return "another program has the device open: close it and try again";
    if (os_error == ENOTTY)
        return port + " is not a serial port; `tolvex list` shows the ports present";
    if ((os_error == ENOENT || os_error == ENODEV || os_error == ENXIO) && !hid &&
        (port.compare(0, 3, "COM") == 0 || port.compare(0, 3, "com") == 0))
        return "COM names are Windows' own: on Linux serial ports are /dev/ttyUSB0, "
               "/dev/ttyACM0, /dev/ttyS0 and the like; `tolvex list` shows the ports present";
    if (os_error == ENOENT || os_error == ENODEV || os_error == ENXIO)
        return "`tolvex list` shows the devices present";
    return "";
}

bool write_private_file(const std::string& path, const std::string& text, std::string& reason) {
    const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reason = std::strerror(n < 0 ? errno : EIO);
            ::close(fd);
            ::unlink(temporary.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        reason = std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        reason = std::strerror(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::FILE* open_private_file(const std::string& path, std::string& reason) {
    // O_NONBLOCK: opening a FIFO with no reader would wait; it is refused
    // below instead. Nothing is truncated before the file is known to be a
    // regular one.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        // ENXIO: a FIFO that no one reads (or a device without its driver).
        reason = errno == ELOOP   ? "it is a symbolic link"
                 : errno == ENXIO ? "not a regular file"
                                  : std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    std::FILE* f = nullptr;
    if (::fstat(fd, &st) != 0)
        reason = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    else if (::ftruncate(fd, 0) != 0 || ::fchmod(fd, 0600) != 0 ||
             ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        reason = std::strerror(errno);
    else if ((f = ::fdopen(fd, "w")) == nullptr)
        reason = std::strerror(errno);
    if (f == nullptr)
        ::close(fd);
    return f;
}

} // namespace tolvex::cli::console
