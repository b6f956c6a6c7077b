// What `tolvex doctor` asks the operating system about a port or reader
// node, the user and the programs running: one file per platform
// (doctor_os_posix.cpp, doctor_os_win32.cpp); the tests' fake is a table
// (tests/cli/doctor_fake_test.cpp). Nothing here opens the device: the
// doctor's trial opens go through the library.
#pragma once

#include <string>
#include <vector>

namespace tolvex::cli::doctor {

struct Process {
    long pid = 0;
    std::string name; // as the OS names it ("ModemManager", "cat")
};

// A device node as the OS has it.
struct Node {
    bool exists = false;
    bool reachable = true;  // false: a folder on the way denies this user
    std::string path;       // the node itself, links followed ("/dev/pts/3")
    bool has_modes = false; // owner, group and mode below mean something
    std::string owner, group;
    unsigned mode = 0;      // permission bits, 0660
    bool accessible = true; // this process may open it for reading and writing
    // Other processes that have it open (not this one, not the program
    // serving a pseudo-terminal from its other end), where the OS tells.
    std::vector<Process> holders;
    bool holders_known = false;
    // The kernel's name of a HID node's device, as udev matches KERNELS
    // ("0003:0801:0003.0001"), "" when not known or not HID.
    std::string hid_name;
};

struct User {
    std::string name;
    bool root = false;
    std::vector<std::string> groups;    // this login's groups
    std::vector<std::string> member_of; // the groups the user database gives (a new login's)
    bool groups_known = false;
};

// An installed copy of the project's udev rule: where, and its text.
struct Rule {
    std::string path;
    std::string text;
};

// What the library's failed open meant, from tolvex_last_open_error's code.
enum class OpenFailure { none, denied, busy, missing, not_a_port, other };

class Os {
  public:
    virtual ~Os() = default;
    virtual Node node(const std::string& path) = 0;
    virtual User user() = 0;
    // Running programs known to take serial ports: ModemManager, brltty.
    virtual std::vector<Process> grabbers() = 0;
    // The udev rule, where udev reads rules; empty where there is no udev.
    virtual std::vector<Rule> rules() = 0;
    virtual bool has_udev() = 0;
    // The file the driver library was loaded from, "" when unknown.
    virtual std::string library_file() = 0;
    virtual OpenFailure classify(int os_error) = 0;
};

// The running system's (doctor_os_<platform>.cpp).
Os& system_os();

} // namespace tolvex::cli::doctor
