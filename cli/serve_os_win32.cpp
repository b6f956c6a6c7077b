#include "cli/serve_os.h"

#include <winsock2.h>

#include <windows.h>

#include <bcrypt.h>
#include <shellapi.h>

#include <string>
#include <vector>

namespace tolvex::serve {

bool random_bytes(uint8_t* out, size_t n) {
    return BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) ==
           0;
}

void socket_nonblocking(SocketHandle s) {
    u_long on = 1;
    ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on);
}

void wait_sockets(SocketWait* items, size_t n, int timeout_ms) {
    if (n == 0) {
        // WSAPoll takes no empty set.
        Sleep(static_cast<DWORD>(timeout_ms));
        return;
    }
    std::vector<WSAPOLLFD> fds(n);
    for (size_t i = 0; i < n; ++i) {
        fds[i].fd = static_cast<SOCKET>(items[i].socket);
        fds[i].events = items[i].write ? POLLWRNORM : POLLRDNORM;
        fds[i].revents = 0;
    }
    const int got = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
    for (size_t i = 0; i < n; ++i)
        items[i].ready = got > 0 && fds[i].revents != 0;
}

long socket_receive(SocketHandle s, char* out, size_t n) {
    const int got = recv(static_cast<SOCKET>(s), out, static_cast<int>(n), 0);
    if (got >= 0)
        return got;
    return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

long socket_send(SocketHandle s, const char* data, size_t n) {
    const int sent = send(static_cast<SOCKET>(s), data, static_cast<int>(n), 0);
    if (sent >= 0)
        return sent;
    return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -2;
}

void socket_close(SocketHandle s) {
    shutdown(static_cast<SOCKET>(s), SD_BOTH);
    closesocket(static_cast<SOCKET>(s));
}

bool write_handoff_file(const std::string& content, std::string& path, std::string& folder) {
    folder.clear();
    // The user's own temporary folder: only the user (and administrators)
    // may read what is made in it.
    char dir[MAX_PATH + 1];
    const DWORD n = GetTempPathA(sizeof dir, dir);
    if (n == 0 || n > MAX_PATH)
        return false;
    path =
        std::string(dir) + "tolvex-serve-" + std::to_string(GetCurrentProcessId()) + "-open.html";
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok =
        WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
        written == content.size();
    CloseHandle(h);
    if (!ok)
        DeleteFileA(path.c_str());
    return ok;
}

void remove_handoff_file(const std::string& path, const std::string& folder) {
    if (!path.empty())
        DeleteFileA(path.c_str());
    if (!folder.empty())
        RemoveDirectoryA(folder.c_str());
}

bool open_browser(const std::string& url) {
    // ShellExecute returns a value above 32 on success.
    const HINSTANCE h =
        ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    return reinterpret_cast<INT_PTR>(h) > 32;
}

} // namespace tolvex::serve
