// Serial ports on Linux, from sysfs: every /sys/class/tty entry with a
// device behind it (a "device" link), which leaves out the virtual
// terminals, ptys and the console. Quirks:
//  - The 8250 driver registers its ports whether or not a UART answers at
//    that address; those report type 0 (unknown) in /sys/class/tty/NAME/type
//    and are left out, as they cannot be opened.
//  - USB adapters: the ids, serial number and product string are files of
//    the USB device, some levels above the tty's device: the walk goes up
//    from the device until a folder has idVendor and idProduct.
//  - Newer kernels put the serial core's own port device ("serial-base"
//    bus) between the tty and the hardware: its driver is no description.
//  - /dev/serial/by-id names (made by udev) stay the same across replugs;
//    the one whose link leads to the port becomes its hardware id.
#include "link/port_list.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tolvex::port_list {

namespace {

std::string sys_root = "/sys";
std::string dev_root = "/dev";

// The first line of a small file, without its line end; "" when unreadable.
std::string read_line(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return "";
    char buf[256];
    std::string line;
    if (std::fgets(buf, sizeof buf, f) != nullptr)
        line = buf;
    std::fclose(f);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string base_name(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// ttyS2 before ttyS10: the digits at the end compare as numbers.
bool natural_less(const std::string& a, const std::string& b) {
    const size_t da = a.find_last_not_of("0123456789") + 1;
    const size_t db = b.find_last_not_of("0123456789") + 1;
    const std::string pa = a.substr(0, da), pb = b.substr(0, db);
    if (pa != pb || da == a.size() || db == b.size())
        return a < b;
    return std::strtoul(a.c_str() + da, nullptr, 10) < std::strtoul(b.c_str() + db, nullptr, 10);
}

void copy(char* out, const std::string& text) {
    std::snprintf(out, TOLVEX_NAME_SIZE, "%s", text.c_str());
}

int hex_id(const std::string& text) {
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return -1;
    return static_cast<int>(std::strtol(text.c_str(), nullptr, 16));
}

} // namespace

void set_roots(const char* sys, const char* dev) {
    sys_root = sys != nullptr ? sys : "/sys";
    dev_root = dev != nullptr ? dev : "/dev";
}

bool list(Found found, void* context) {
    const std::string tty_dir = sys_root + "/class/tty";
    if (!exists(tty_dir))
        return false;
    std::vector<std::string> names = entries(tty_dir);
    std::sort(names.begin(), names.end(), natural_less);

    // by-id names and where they lead.
    const std::string by_id_dir = dev_root + "/serial/by-id";
    std::vector<std::pair<std::string, std::string>> by_id;
    for (const std::string& link : entries(by_id_dir))
        by_id.emplace_back(base_name(real_path(by_id_dir + "/" + link)), link);
    std::sort(by_id.begin(), by_id.end());

    for (const std::string& name : names) {
        const std::string entry = tty_dir + "/" + name;
        if (!exists(entry + "/device"))
            continue;
        const std::string type = read_line(entry + "/type");
        if (type == "0")
            continue;
        tolvex_device_entry e;
        std::memset(&e, 0, sizeof e);
        tolvex_device_info& d = e.info;
        d.kind = TOLVEX_DEVICE_SERIAL;
        d.vendor_id = -1;
        d.product_id = -1;
        copy(d.name, dev_root + "/" + name);
        copy(d.path, dev_root + "/" + name);
        // Up from the device to the USB device that holds it, if any.
        std::string dir = real_path(entry + "/device");
        for (int up = 0; up < 8 && dir.size() > 1; ++up) {
            if (exists(dir + "/idVendor") && exists(dir + "/idProduct")) {
                d.vendor_id = hex_id(read_line(dir + "/idVendor"));
                d.product_id = hex_id(read_line(dir + "/idProduct"));
                copy(d.serial_number, read_line(dir + "/serial"));
                const std::string maker = read_line(dir + "/manufacturer");
                const std::string product = read_line(dir + "/product");
                copy(d.description, maker.empty()     ? product
                                    : product.empty() ? maker
                                                      : maker + " " + product);
                break;
            }
            dir = dir.substr(0, dir.find_last_of('/'));
        }
        // Else the driver's name, from the first level up that is not the
        // serial core's own port device (newer kernels put one between).
        dir = real_path(entry + "/device");
        for (int up = 0; d.description[0] == '\0' && up < 4 && dir.size() > 1; ++up) {
            const std::string driver = real_path(dir + "/driver");
            if (!driver.empty() && driver.find("/bus/serial-base/") == std::string::npos)
                copy(d.description, base_name(driver));
            dir = dir.substr(0, dir.find_last_of('/'));
        }
        for (const auto& link : by_id)
            if (link.first == name) {
                copy(d.hardware_id, link.second);
                // The by-id path names the port across replugs, and opens it.
                copy(e.id, by_id_dir + "/" + link.second);
                break;
            }
        found(context, e);
    }
    return true;
}

} // namespace tolvex::port_list
