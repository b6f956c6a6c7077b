// The doctor's questions on Linux (and other POSIX systems, where the
// /proc and /sys parts find nothing): stat and the user database for a
// node, /proc/*/fd for the programs holding it, /sys for a HID node's
// kernel name, udev's rule folders.
#include "cli/doctor_os.h"

#include "tolvex.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::cli::doctor {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string real_path(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

std::string group_name(gid_t g) {
    const group* gr = ::getgrgid(g);
    return gr != nullptr ? gr->gr_name : std::to_string(g);
}

std::vector<long> pids() {
    std::vector<long> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr)
        return out;
    while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0')
            out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

std::string comm(long pid) {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/comm");
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// Whether `pid` serves the pseudo-terminal numbered `index` from its other
// end (it holds that terminal's master): the device side, not a rival.
bool serves_pty(long pid, const std::string& fd_dir, int index) {
    DIR* d = ::opendir(fd_dir.c_str());
    if (d == nullptr)
        return false;
    bool serves = false;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        char target[PATH_MAX];
        const ssize_t n = ::readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        const std::string t = target;
        if (t != "/dev/ptmx" && t != "/dev/pts/ptmx")
            continue;
        const std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
        const size_t at = info.find("tty-index:");
        if (at != std::string::npos && std::atoi(info.c_str() + at + 10) == index) {
            serves = true;
            break;
        }
    }
    ::closedir(d);
    return serves;
}

} // namespace

class PosixOs : public Os {
  public:
    Node node(const std::string& path) override {
        Node n;
        n.path = real_path(path);
        struct stat st {};
        if (::stat(n.path.c_str(), &st) != 0) {
            n.exists = errno != ENOENT && errno != ENOTDIR;
            n.reachable = false;
            return n;
        }
        n.exists = true;
        n.has_modes = true;
        const passwd* pw = ::getpwuid(st.st_uid);
        n.owner = pw != nullptr ? pw->pw_name : std::to_string(st.st_uid);
        n.group = group_name(st.st_gid);
        n.mode = st.st_mode & 07777;
        n.accessible = ::access(n.path.c_str(), R_OK | W_OK) == 0;
        n.holders_known = ::access("/proc/self/fd", R_OK) == 0;
        const int pty = n.path.compare(0, 9, "/dev/pts/") == 0 ? std::atoi(n.path.c_str() + 9) : -1;
        if (S_ISCHR(st.st_mode)) {
            for (long pid : pids()) {
                if (pid == static_cast<long>(::getpid()))
                    continue;
                const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
                DIR* d = ::opendir(fd_dir.c_str());
                if (d == nullptr)
                    continue;
                bool holds = false;
                while (const dirent* e = ::readdir(d)) {
                    struct stat fs {};
                    if (e->d_name[0] != '.' &&
                        ::stat((fd_dir + "/" + e->d_name).c_str(), &fs) == 0 &&
                        S_ISCHR(fs.st_mode) && fs.st_rdev == st.st_rdev) {
                        holds = true;
                        break;
                    }
                }
                ::closedir(d);
                if (holds && !(pty >= 0 && serves_pty(pid, fd_dir, pty)))
                    n.holders.push_back({pid, comm(pid)});
            }
        }
        const size_t slash = n.path.rfind('/');
        const std::string base = n.path.substr(slash + 1);
        if (base.compare(0, 6, "hidraw") == 0) {
            const std::string dev = real_path("/sys/class/hidraw/" + base + "/device");
            if (dev.compare(0, 5, "/sys/") == 0)
                n.hid_name = dev.substr(dev.rfind('/') + 1);
        }
        return n;
    }

    User user() override {
        User u;
        const passwd* pw = ::getpwuid(::getuid());
        u.name = pw != nullptr ? pw->pw_name : std::to_string(::getuid());
        u.root = ::geteuid() == 0;
        const int n = ::getgroups(0, nullptr);
        if (n >= 0) {
            std::vector<gid_t> gs(static_cast<size_t>(n) + 1);
            const int got = ::getgroups(static_cast<int>(gs.size()), gs.data());
            if (got >= 0) {
                gs.resize(static_cast<size_t>(got));
                u.groups_known = true;
                u.groups.push_back(group_name(::getgid()));
                for (gid_t g : gs)
                    if (g != ::getgid())
                        u.groups.push_back(group_name(g));
            }
        }
        if (pw != nullptr) {
            int count = 64;
            std::vector<gid_t> gs(static_cast<size_t>(count));
            if (::getgrouplist(pw->pw_name, pw->pw_gid, gs.data(), &count) < 0) {
                gs.resize(static_cast<size_t>(count));
                ::getgrouplist(pw->pw_name, pw->pw_gid, gs.data(), &count);
            }
            gs.resize(static_cast<size_t>(count));
            for (gid_t g : gs)
                u.member_of.push_back(group_name(g));
        }
        return u;
    }

    std::vector<Process> grabbers() override {
        std::vector<Process> out;
        for (long pid : pids()) {
            const std::string name = comm(pid);
            if (name == "ModemManager" || name == "brltty")
                out.push_back({pid, name});
        }
        return out;
    }

    std::vector<Rule> rules() override {
        std::vector<Rule> out;
        std::vector<std::string> seen;
        // udev's folders, the one that wins for a name first.
        for (const char* dir : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                                "/lib/udev/rules.d"}) {
            const std::string path = std::string(dir) + "/70-tolvex.rules";
            const std::string real = real_path(path);
            if (::access(path.c_str(), R_OK) != 0)
                continue;
            bool dup = false;
            for (const std::string& s : seen)
                dup = dup || s == real;
            if (dup)
                continue;
            seen.push_back(real);
            out.push_back({path, read_file(path)});
        }
        return out;
    }

    bool has_udev() override { return ::access("/run/udev/control", F_OK) == 0; }

    std::string library_file() override {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<void*>(&MSR_InitComm), &info) != 0 &&
            info.dli_fname != nullptr)
            return real_path(info.dli_fname);
        return "";
    }

    OpenFailure classify(int e) override {
        if (e == EACCES || e == EPERM)
            return OpenFailure::denied;
        if (e == EBUSY || e == EWOULDBLOCK)
            return OpenFailure::busy;
        if (e == ENOENT || e == ENODEV || e == ENXIO)
            return OpenFailure::missing;
        if (e == ENOTTY)
            return OpenFailure::not_a_port;
        return e == 0 ? OpenFailure::none : OpenFailure::other;
    }
};

Os& system_os() {
    static PosixOs os;
    return os;
}

} // namespace tolvex::cli::doctor
