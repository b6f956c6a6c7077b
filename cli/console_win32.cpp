#include "cli/console.h"

#include <io.h>
#include <stdio.h>
#include <windows.h>

namespace tolvex::cli::console {

namespace {
std::string system_message(DWORD code) {
    char text[256] = {0};
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                       MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.'))
        s.pop_back();
    return s.empty() ? "error " + std::to_string(code) : s;
}
} // namespace

bool stderr_is_terminal() {
    return _isatty(_fileno(stderr)) != 0;
}

std::string open_hint(int os_error, const std::string& port) {
    (void)port;
    if (os_error == ERROR_ACCESS_DENIED || os_error == ERROR_SHARING_VIOLATION)
        return "another program has the port open: close it and try again";
    if (os_error == ERROR_FILE_NOT_FOUND || os_error == ERROR_PATH_NOT_FOUND)
        return "`tolvex list` shows the ports present";
    return "";
}

// Windows gives a new file the user's default access (the folder's
// inherited rights); the rename replaces the file in one step.
bool write_private_file(const std::string& path, const std::string& text, std::string& reason) {
    const std::string temporary = path + ".tmp-" + std::to_string(GetCurrentProcessId());
    HANDLE h = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = system_message(GetLastError());
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size() && FlushFileBuffers(h);
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok || !MoveFileExA(temporary.c_str(), path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        reason = system_message(ok ? GetLastError() : error);
        DeleteFileA(temporary.c_str());
        return false;
    }
    return true;
}

// A new file gets the user's default access. A reparse point (a symbolic
// link or junction) is opened as itself and refused, as is anything that is
// not a file on a disk (a pipe, a console, a device).
std::FILE* open_private_file(const std::string& path, std::string& reason) {
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = system_message(GetLastError());
        return nullptr;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        reason = "not a regular file";
        CloseHandle(h);
        return nullptr;
    }
    if (!SetEndOfFile(h)) {
        reason = system_message(GetLastError());
        CloseHandle(h);
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
    std::FILE* f = fd < 0 ? nullptr : _fdopen(fd, "w");
    if (f == nullptr) {
        reason = "cannot write it";
        if (fd < 0)
            CloseHandle(h);
        else
            _close(fd);
    }
    return f;
}

} // namespace tolvex::cli::console
