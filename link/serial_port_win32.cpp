// The serial port on Windows: a COM port opened for overlapped I/O, with
// the read and write time limits kept by the driver's COMMTIMEOUTS.
//
// One read record and one write record serve every transfer; each has its
// own manual-reset event. Every transfer waits for its own completion before
// it returns, so nothing is left in flight into a caller's buffer.
#include "link/port_path.h"
#include "link/serial_port.h"

#include <climits>
#include <windows.h>

namespace tolvex::serial_port {

namespace {

HANDLE port = INVALID_HANDLE_VALUE;
OVERLAPPED read_record;
OVERLAPPED write_record;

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

// Closes both events and the port, keeping the error of the call that led
// here.
void release() {
    const DWORD saved = GetLastError();
    forget_event(read_record);
    forget_event(write_record);
    if (port != INVALID_HANDLE_VALUE)
        CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
    SetLastError(saved);
}

bool fail() {
    release();
    return false;
}

} // namespace

bool open(const char* name, const Settings& settings) {
    if (port != INVALID_HANDLE_VALUE || name == nullptr || settings.baud_rate == 0)
        return false;
    char path[max_path];
    if (!device_path(name, path))
        return false;

    port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return false;

    ZeroMemory(&read_record, sizeof read_record);
    ZeroMemory(&write_record, sizeof write_record);
    read_record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    write_record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (read_record.hEvent == nullptr || write_record.hEvent == nullptr)
        return fail();

    DCB dcb;
    ZeroMemory(&dcb, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb))
        return fail();
    // Only the line format changes; flow control and the handshake lines
    // stay as the driver had them.
    dcb.BaudRate = settings.baud_rate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(port, &dcb))
        return fail();

    if (!SetupComm(port, settings.queue_size, settings.queue_size))
        return fail();

    COMMTIMEOUTS timeouts;
    ZeroMemory(&timeouts, sizeof timeouts);
    if (!GetCommTimeouts(port, &timeouts))
        return fail();
    timeouts.ReadIntervalTimeout = settings.read_interval_ms;
    timeouts.ReadTotalTimeoutMultiplier = settings.read_per_byte_ms;
    timeouts.ReadTotalTimeoutConstant = settings.read_constant_ms;
    timeouts.WriteTotalTimeoutMultiplier = settings.write_per_byte_ms;
    timeouts.WriteTotalTimeoutConstant = settings.write_constant_ms;
    if (!SetCommTimeouts(port, &timeouts))
        return fail();
    return true;
}

void close() {
    if (port == INVALID_HANDLE_VALUE)
        return;
    release();
}

bool purge() {
    if (port == INVALID_HANDLE_VALUE)
        return false;
    if (!PurgeComm(port, PURGE_TXCLEAR))
        return false;
    return PurgeComm(port, PURGE_RXCLEAR) != FALSE;
}

bool write(const uint8_t* bytes, uint32_t count) {
    if (port == INVALID_HANDLE_VALUE || (bytes == nullptr && count != 0))
        return false;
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

bool read(uint8_t* dest, uint32_t count, uint32_t wait_limit_ms) {
    if (port == INVALID_HANDLE_VALUE || (dest == nullptr && count != 0))
        return false;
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

int pending() {
    if (port == INVALID_HANDLE_VALUE)
        return -1;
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
