#include "cli/serve_os.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tolvex::serve {

bool random_bytes(uint8_t* out, size_t n) {
    while (n > 0) {
        const ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

void socket_nonblocking(SocketHandle s) {
    const int fd = static_cast<int>(s);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void wait_sockets(SocketWait* items, size_t n, int timeout_ms) {
    std::vector<pollfd> fds(n);
    for (size_t i = 0; i < n; ++i) {
        fds[i].fd = static_cast<int>(items[i].socket);
        fds[i].events = items[i].write ? POLLOUT : POLLIN;
        fds[i].revents = 0;
    }
    const int got = poll(fds.data(), fds.size(), timeout_ms);
    for (size_t i = 0; i < n; ++i)
        items[i].ready = got > 0 && fds[i].revents != 0;
}

long socket_receive(SocketHandle s, char* out, size_t n) {
    for (;;) {
        const ssize_t got = recv(static_cast<int>(s), out, n, 0);
        if (got >= 0)
            return static_cast<long>(got);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
    }
}

long socket_send(SocketHandle s, const char* data, size_t n) {
    for (;;) {
        // MSG_NOSIGNAL: a peer gone is a failed send, not a SIGPIPE.
        const ssize_t sent = send(static_cast<int>(s), data, n, MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<long>(sent);
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -2;
    }
}

void socket_close(SocketHandle s) {
    shutdown(static_cast<int>(s), SHUT_RDWR);
    close(static_cast<int>(s));
}

bool write_handoff_file(const std::string& content, std::string& path, std::string& folder) {
    folder.clear();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string dir = runtime != nullptr && runtime[0] == '/' ? runtime : "";
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/tolvex-serve-XXXXXX";
        if (::mkdtemp(&pattern[0]) == nullptr) // 0700
            return false;
        dir = folder = pattern;
    }
    path = dir + "/tolvex-serve-" + std::to_string(::getpid()) + "-open.html";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    if (!ok) {
        if (fd >= 0)
            ::unlink(path.c_str());
        if (!folder.empty())
            ::rmdir(folder.c_str());
    }
    return ok;
}

void remove_handoff_file(const std::string& path, const std::string& folder) {
    if (!path.empty())
        ::unlink(path.c_str());
    if (!folder.empty())
        ::rmdir(folder.c_str());
}

bool open_browser(const std::string& url) {
    // Only a desktop session has a browser to show the page in; elsewhere
    // (a terminal over ssh, a test) the printed address is the way in.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
        return false;
    // xdg-open's output would mix with the server's; it goes nowhere.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    // xdg-open hands over to the browser and ends soon; reap it so that no
    // zombie stays behind.
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace tolvex::serve
