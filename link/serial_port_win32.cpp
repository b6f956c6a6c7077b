// The serial port on Windows: a COM port opened for overlapped I/O, with
// the read and write time limits kept by the driver's COMMTIMEOUTS.
//
// Each open port is an object of its own (a link holds it). One read record
// and one write record of the port serve every transfer; each has its own
// manual-reset event. Every transfer waits for its own completion before
// it returns, so nothing is left in flight into a caller's buffer.
#include "base/claims.h"
#include "base/slot_table.h"
#include "link/port_path.h"
#include "link/serial_port.h"

#include <climits>
#include <cstdio>
#include <windows.h>

namespace tolvex::serial_port {

namespace {

struct WinPort : Port {
    HANDLE handle = INVALID_HANDLE_VALUE;
    int claim = -2; // the process's claim on the port (base/claims.h)
    OVERLAPPED read_record;
    OVERLAPPED write_record;
};

WinPort* win(Port* port) {
    return static_cast<WinPort*>(port);
}

// The ports, in a fixed table of slots: opening allocates nothing.
SlotTable<WinPort, 64> ports;

// "\\.\" and a name of up to 27 characters: the "\\.\" form reaches every
// COM port, COM10 and above included.
const size_t max_path = 32;

bool device_path(const char* name, char* path) {
    return join_port_path("\\\\.\\", name, path, max_path);
}

void forget_event(OVERLAPPED& record) {
    if (record.hEvent != nullptr)
        CloseHandle(record.hEvent);
    record.hEvent = nullptr;
}

// Closes both events and the port and frees it, keeping the error of the
// call that led here.
void release(WinPort* p) {
    const DWORD saved = GetLastError();
    forget_event(p->read_record);
    forget_event(p->write_record);
    if (p->handle != INVALID_HANDLE_VALUE)
        CloseHandle(p->handle);
    claims::release(p->claim);
    ports.give(p);
    SetLastError(saved);
}

Port* fail(WinPort* p) {
    release(p);
    return nullptr;
}

} // namespace

Port* open(const char* name, const Settings& settings) {
    if (name == nullptr || settings.baud_rate == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    char path[max_path];
    if (!device_path(name, path)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    WinPort* p = ports.take();
    if (p == nullptr) {
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return nullptr;
    }
    OVERLAPPED& read_record = p->read_record;
    OVERLAPPED& write_record = p->write_record;
    ZeroMemory(&read_record, sizeof read_record);
    ZeroMemory(&write_record, sizeof write_record);
    // One claim per port in this process ("\\.\COM3" whatever the case):
    // Windows opens a COM port once, but Wine lets a second open through.
    char key[max_path];
    std::snprintf(key, sizeof key, "%s", path);
    CharUpperA(key);
    p->claim = claims::claim(key);
    if (p->claim == -1) {
        SetLastError(ERROR_ACCESS_DENIED);
        return fail(p);
    }
    p->handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
    if (p->handle == INVALID_HANDLE_VALUE)
        return fail(p);
    const HANDLE port = p->handle;

    ZeroMemory(&read_record, sizeof read_record);
    ZeroMemory(&write_record, sizeof write_record);
    read_record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    write_record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (read_record.hEvent == nullptr || write_record.hEvent == nullptr)
        return fail(p);

    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb))
        return fail(p);
    // Only the line format changes; flow control and the handshake lines
    // stay as the driver had them.
    dcb.BaudRate = settings.baud_rate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(port, &dcb))
        return fail(p);

    if (!SetupComm(port, settings.queue_size, settings.queue_size))
        return fail(p);

    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    if (!GetCommTimeouts(port, &timeouts))
        return fail(p);
    timeouts.ReadIntervalTimeout = settings.read_interval_ms;
    timeouts.ReadTotalTimeoutMultiplier = settings.read_per_byte_ms;
    timeouts.ReadTotalTimeoutConstant = settings.read_constant_ms;
    timeouts.WriteTotalTimeoutMultiplier = settings.write_per_byte_ms;
    timeouts.WriteTotalTimeoutConstant = settings.write_constant_ms;
    if (!SetCommTimeouts(port, &timeouts))
        return fail(p);
    return p;
}

void close(Port* port) {
    if (port == nullptr)
        return;
    release(win(port));
}

bool purge(Port* p) {
    if (p == nullptr)
        return false;
    const HANDLE port = win(p)->handle;
    if (!PurgeComm(port, PURGE_TXCLEAR))
        return false;
    return PurgeComm(port, PURGE_RXCLEAR) != FALSE;
}

bool write(Port* p, const uint8_t* bytes, uint32_t count) {
    if (p == nullptr || (bytes == nullptr && count != 0))
        return false;
    const HANDLE port = win(p)->handle;
    OVERLAPPED& write_record = win(p)->write_record;
    DWORD done = 0;
    // A write that completes at once may still have written less than asked
    // (a write timeout): only the full count is a send.
    if (WriteFile(port, bytes, count, &done, &write_record))
        return done == count;
    if (GetLastError() != ERROR_IO_PENDING)
        return false;
    // The write timeouts bound this wait.
    if (!GetOverlappedResult(port, &write_record, &done, TRUE))
        return false;
    return done == count;
}

bool read(Port* p, uint8_t* dest, uint32_t count, uint32_t wait_limit_ms) {
    if (p == nullptr || (dest == nullptr && count != 0))
        return false;
    const HANDLE port = win(p)->handle;
    OVERLAPPED& read_record = win(p)->read_record;
    const DWORD start = GetTickCount();
    DWORD done = 0;
    // A read that times out with nothing may complete at once or later,
    // with success and 0 bytes or (under Wine) with ERROR_TIMEOUT: either
    // way it is short, and short is a failure.
    if (ReadFile(port, dest, count, &done, &read_record))
        return done == count;
    if (GetLastError() != ERROR_IO_PENDING)
        return false;
    // The read timeouts end every read; the wait watches for that, and for
    // the caller's limit, which may come first. The tick count's wrap does
    // no harm to the unsigned difference.
    DWORD w;
    do {
        w = WaitForSingleObject(read_record.hEvent, 1);
    } while (w == WAIT_TIMEOUT && GetTickCount() - start < wait_limit_ms);
    if (w != WAIT_OBJECT_0) {
        // The caller's limit passed, or the wait failed: the read is still
        // in flight into dest. Stop it and let it finish before dest goes
        // back to the caller.
        CancelIo(port);
        GetOverlappedResult(port, &read_record, &done, TRUE);
        return false;
    }
    if (!GetOverlappedResult(port, &read_record, &done, FALSE))
        return false;
    return done == count;
}

int pending(Port* p) {
    if (p == nullptr)
        return -1;
    const HANDLE port = win(p)->handle;
    DWORD errors = 0;
    COMSTAT status;
    ZeroMemory(&status, sizeof status);
    if (!ClearCommError(port, &errors, &status))
        return -1;
    return status.cbInQue > static_cast<DWORD>(INT_MAX) ? INT_MAX
                                                        : static_cast<int>(status.cbInQue);
}

int32_t last_os_error() {
    return static_cast<int32_t>(GetLastError());
}

} // namespace tolvex::serial_port
