// What the VM guests' HID rigs ask the kernel (sysfs, /proc) about the
// reader they serve, whether through uhid or as a USB device.
#pragma once

#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace tolvex::test {

// A sysfs file whole, "" when it cannot be read: the files of a device
// that is going away fail with ENODEV (which a stream would throw on).
inline std::string read_text(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return n < 0 ? "" : text;
}

// The sysfs name ("hidraw0") of the served reader, or "" when none is there.
inline std::string reader_node() {
    DIR* dir = opendir("/sys/class/hidraw");
    if (dir == nullptr)
        return "";
    std::string found;
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.rfind("hidraw", 0) != 0)
            continue;
        const std::string uevent = read_text("/sys/class/hidraw/" + name + "/device/uevent");
        if (uevent.find("HID_ID=0003:00000801:00000003") != std::string::npos) {
            found = name;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Whether this process holds a descriptor on a hidraw node: the library's
// descriptor of the node, also of one already removed ("/dev/hidraw0
// (deleted)"), shows among its open files.
inline bool holds_hidraw() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return false;
    bool holds = false;
    while (dirent* e = readdir(dir)) {
        char target[256];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = 0;
            if (std::strncmp(target, "/dev/hidraw", 11) == 0)
                holds = true;
        }
    }
    closedir(dir);
    return holds;
}

} // namespace tolvex::test
