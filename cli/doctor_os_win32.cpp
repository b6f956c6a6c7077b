// The doctor's questions on Windows: what the OS tells of a COM port is
// the trial open's error (in use, access denied, not present); there are
// no modes, no holders to name and no udev. The library's file is the
// loaded module tolvex.dll.
#include "cli/doctor_os.h"

#include <windows.h>

namespace tolvex::cli::doctor {

class WindowsOs : public Os {
  public:
    Node node(const std::string& path) override {
        Node n;
        n.path = path;
        n.exists = true; // the trial open tells when it is not
        return n;
    }
    User user() override {
        User u;
        char name[256];
        DWORD size = sizeof name;
        if (GetUserNameA(name, &size))
            u.name = name;
        return u;
    }
    std::vector<Process> grabbers() override { return {}; }
    std::vector<Rule> rules() override { return {}; }
    bool has_udev() override { return false; }
    std::string library_file() override {
        // By name: the address of MSR_InitComm here is the program's own
        // import stub, not the DLL's code.
        HMODULE module = GetModuleHandleA("tolvex.dll");
        if (module == nullptr)
            return "";
        char file[MAX_PATH];
        const DWORD n = GetModuleFileNameA(module, file, sizeof file);
        return n > 0 && n < sizeof file ? std::string(file, n) : std::string();
    }
    OpenFailure classify(int e) override {
        switch (e) {
        case ERROR_ACCESS_DENIED:
            return OpenFailure::denied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return OpenFailure::busy;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DEV_NOT_EXIST:
            return OpenFailure::missing;
        case 0:
            return OpenFailure::none;
        default:
            return OpenFailure::other;
        }
    }
};

Os& system_os() {
    static WindowsOs os;
    return os;
}

} // namespace tolvex::cli::doctor
