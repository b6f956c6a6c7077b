#include "tests/wine/standin/emu_pipe_server_win32.h"

#include "tests/wine/standin/emu_backend.h"
#include "tests/wine/standin/standin_device.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

// One opener at a time, as a HID device opened without sharing: while a
// host holds the device no pipe instance listens, so a second CreateFileA
// fails (ERROR_PIPE_BUSY). Once the holder closes its handle, a new instance
// listens again. A host closes and reopens within microseconds (a count
// followed by an open), faster than this server notices the close; so every
// enumeration first waits, within a bound, until the device is either held
// by a live opener or listening for the next one.

namespace {

using namespace tolvex::test::standin;

constexpr DWORD pipe_buffer_size = report_length * 16;
// Bounds on waits that only a broken peer makes long.
constexpr DWORD write_wait_ms = 2000;
constexpr DWORD state_wait_ms = 2000;

struct Connection {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE wake = nullptr; // auto-reset: input reports wait, or the device was unplugged
    bool unplugged = false;
};

// Guarded by `lock`; the events never change after the start.
CRITICAL_SECTION lock;
EmuBackend* backend = nullptr;
Connection* holder = nullptr; // the connection of the host that holds the device
bool plugged = true;
bool instance_open = false;     // the listener has (or is about to have) an instance
bool listening = false;         // ... that waits in ConnectNamedPipe
HANDLE listen_pipe = nullptr;   // that instance, while `listening`
HANDLE connect_event = nullptr; // manual-reset, of the listening instance
HANDLE state_event = nullptr;   // auto-reset: `plugged` or `holder` changed
HANDLE feature_event = nullptr; // auto-reset: a feature report has been taken
DeviceNames names;
bool start_ok = false;
INIT_ONCE start_once = INIT_ONCE_STATIC_INIT;

void report_failure(const char* what) {
    std::fprintf(stderr, "hid emulator pipe server: %s failed, error %lu\n", what,
                 static_cast<unsigned long>(GetLastError()));
}

struct Locked {
    Locked() { EnterCriticalSection(&lock); }
    ~Locked() { LeaveCriticalSection(&lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

// Writes one whole message on an overlapped pipe handle.
bool write_message(HANDLE pipe, const void* data, DWORD length) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr) {
        report_failure("CreateEventA");
        return false;
    }
    DWORD written = 0;
    BOOL ok = WriteFile(pipe, data, length, &written, &overlapped);
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped.hEvent, write_wait_ms) != WAIT_OBJECT_0)
            CancelIo(pipe);
        ok = GetOverlappedResult(pipe, &overlapped, &written, TRUE);
    }
    CloseHandle(overlapped.hEvent);
    return ok && written == length;
}

// Sends the input reports that are due. Gives how long to wait for the next
// one (INFINITE when none waits); `ok` false when the host end is gone.
DWORD send_input_reports(Connection* connection, bool& ok) {
    ok = true;
    for (;;) {
        BYTE message[report_length] = {}; // byte 0: report ID 0
        {
            Locked guard;
            uint64_t now = GetTickCount64();
            if (!backend->next_input_report(now, message + 1)) {
                int64_t wait = backend->wait_ms(now);
                return wait < 0 ? INFINITE : static_cast<DWORD>(wait);
            }
        }
        if (!write_message(connection->pipe, message, report_length)) {
            ok = false;
            return INFINITE;
        }
    }
}

// Serves the holder: each message from the host is a feature report, and
// the device's input reports go out as they fall due.
DWORD WINAPI connection_main(void* argument) {
    Connection* connection = static_cast<Connection*>(argument);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr)
        report_failure("CreateEventA");
    BYTE report[report_length + 1]; // one byte more shows an overlong message
    bool reading = false;
    bool overlong = false;
    DWORD next_report_ms = INFINITE;
    while (overlapped.hEvent != nullptr) {
        if (!reading) {
            ResetEvent(overlapped.hEvent);
            if (!ReadFile(connection->pipe, report, sizeof report, nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING && GetLastError() != ERROR_MORE_DATA)
                break; // the host closed its handle
            reading = true;
        }
        HANDLE waits[2] = {overlapped.hEvent, connection->wake};
        DWORD woke = WaitForMultipleObjects(2, waits, FALSE, next_report_ms);
        if (woke == WAIT_OBJECT_0) {
            reading = false;
            DWORD length = 0;
            if (GetOverlappedResult(connection->pipe, &overlapped, &length, FALSE)) {
                if (!overlong) {
                    Locked guard;
                    backend->feature_report(report, length, GetTickCount64());
                }
                overlong = false;
                SetEvent(feature_event); // HidD_SetFeature may return
            } else if (GetLastError() == ERROR_MORE_DATA) {
                overlong = true; // dropped whole, like a report the device cannot take
                continue;
            } else if (GetLastError() != ERROR_OPERATION_ABORTED) {
                break; // the host closed its handle
            }
        } else if (woke != WAIT_OBJECT_0 + 1 && woke != WAIT_TIMEOUT) {
            report_failure("WaitForMultipleObjects");
            break;
        }
        {
            Locked guard;
            if (connection->unplugged)
                break;
        }
        bool ok = true;
        next_report_ms = send_input_reports(connection, ok);
        if (!ok)
            break;
    }
    if (reading) {
        DWORD ignored = 0;
        CancelIo(connection->pipe);
        GetOverlappedResult(connection->pipe, &overlapped, &ignored, TRUE);
    }
    {
        Locked guard;
        holder = nullptr;
    }
    DisconnectNamedPipe(connection->pipe);
    CloseHandle(connection->pipe);
    if (overlapped.hEvent != nullptr)
        CloseHandle(overlapped.hEvent);
    CloseHandle(connection->wake);
    delete connection;
    SetEvent(state_event); // the listener may listen again
    return 0;
}

void serve_connection(HANDLE pipe) {
    Connection* connection = new (std::nothrow) Connection;
    if (connection != nullptr) {
        connection->pipe = pipe;
        connection->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (connection->wake != nullptr) {
            {
                Locked guard;
                holder = connection;
                backend->drop_input_reports(); // a new opener starts clean
            }
            HANDLE thread = CreateThread(nullptr, 0, connection_main, connection, 0, nullptr);
            if (thread != nullptr) {
                CloseHandle(thread);
                return;
            }
            report_failure("CreateThread");
            Locked guard;
            holder = nullptr;
        }
        if (connection->wake != nullptr)
            CloseHandle(connection->wake);
        delete connection;
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

// While the device is plugged and nobody holds it, keeps one instance of the
// device pipe listening; hands the connected instance to its own thread.
DWORD WINAPI listener_main(void*) {
    for (;;) {
        bool free_to_open;
        {
            Locked guard;
            free_to_open = plugged && holder == nullptr;
            instance_open = free_to_open; // set first: an unplug waits for it
        }
        if (!free_to_open) {
            WaitForSingleObject(state_event, INFINITE);
            continue;
        }
        HANDLE pipe = CreateNamedPipeA(names.device_pipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, pipe_buffer_size, pipe_buffer_size,
                                       0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            report_failure("CreateNamedPipeA (device)");
            {
                Locked guard;
                instance_open = false;
            }
            Sleep(50);
            continue;
        }
        ResetEvent(connect_event);
        OVERLAPPED overlapped = {};
        overlapped.hEvent = connect_event;
        bool connected = false;
        if (ConnectNamedPipe(pipe, &overlapped) || GetLastError() == ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            {
                Locked guard;
                listening = true;
                listen_pipe = pipe;
            }
            HANDLE waits[2] = {connect_event, state_event};
            while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                Locked guard;
                if (!plugged) {
                    CancelIo(pipe); // take the instance away
                    break;
                }
            }
            DWORD ignored = 0;
            connected = GetOverlappedResult(pipe, &overlapped, &ignored, TRUE) != 0;
        } else {
            report_failure("ConnectNamedPipe");
        }
        bool still_plugged;
        {
            Locked guard;
            instance_open = false;
            listening = false;
            listen_pipe = nullptr;
            still_plugged = plugged;
        }
        if (connected && still_plugged) {
            serve_connection(pipe);
        } else {
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
        }
    }
}

// Waits, within a bound, until `done` holds under the lock.
template <typename Condition> bool wait_until(Condition done) {
    DWORD start = GetTickCount();
    for (;;) {
        {
            Locked guard;
            if (done())
                return true;
        }
        if (GetTickCount() - start > state_wait_ms)
            return false;
        Sleep(1);
    }
}

// Where a host end of a server instance stands, seen from the server end at
// once; the events and completions that tell the listener and the holder's
// thread come later (under Wine, only once those threads run).
enum class HostEnd { none, open, closed };

HostEnd host_end(HANDLE server_end) {
    DWORD available = 0;
    if (PeekNamedPipe(server_end, nullptr, 0, nullptr, &available, nullptr))
        return HostEnd::open;
    DWORD error = GetLastError();
    // Still listening: Windows says ERROR_PIPE_LISTENING, Wine ERROR_BAD_PIPE.
    return error == ERROR_PIPE_LISTENING || error == ERROR_BAD_PIPE ? HostEnd::none
                                                                    : HostEnd::closed;
}

// The next CreateFileA on the path gets a settled answer: it connects (an
// instance listens and no host has connected to it), or it fails because a
// live host holds the device (through the holder, or through the listening
// instance before the listener has noticed the connection), or because the
// device is unplugged. Not settled while a host end has closed and the
// server has not caught up with it.
bool device_settled() {
    if (!plugged)
        return true;
    if (holder != nullptr)
        return host_end(holder->pipe) == HostEnd::open;
    return listening && host_end(listen_pipe) != HostEnd::closed;
}

std::string run_control(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line == "unplug" || line == "replug") {
        bool plug = line == "replug";
        {
            Locked guard;
            plugged = plug;
            if (holder != nullptr && !plug) {
                holder->unplugged = true;
                SetEvent(holder->wake);
            }
        }
        SetEvent(state_event);
        bool settled = plug ? wait_until(device_settled)
                            : wait_until([] { return holder == nullptr && !instance_open; });
        return settled ? "ok" : "error: the device pipe did not settle";
    }
    Locked guard;
    std::string answer = backend->control(line, GetTickCount64());
    if (holder != nullptr)
        SetEvent(holder->wake); // the line may have made input reports (a swipe)
    return answer;
}

// One control client at a time; each message is one line, answered with one
// message.
DWORD WINAPI control_main(void* argument) {
    HANDLE pipe = static_cast<HANDLE>(argument);
    for (;;) {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
            report_failure("ConnectNamedPipe (control)");
            DisconnectNamedPipe(pipe);
            Sleep(50);
            continue;
        }
        for (;;) {
            char line[control_message_max];
            DWORD length = 0;
            bool whole = ReadFile(pipe, line, sizeof line, &length, nullptr) != FALSE;
            if (!whole && GetLastError() == ERROR_MORE_DATA) {
                while (!ReadFile(pipe, line, sizeof line, &length, nullptr) &&
                       GetLastError() == ERROR_MORE_DATA) {
                }
            } else if (!whole) {
                break; // the client went away
            }
            std::string answer;
            try {
                answer = whole ? run_control(std::string(line, length)) : "error: line too long";
            } catch (...) {
                answer.clear(); // out of memory: an empty answer is not "ok"
            }
            DWORD written = 0;
            if (!WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), &written,
                           nullptr))
                break;
        }
        DisconnectNamedPipe(pipe);
    }
}

BOOL CALLBACK start(PINIT_ONCE, void*, void**) {
    InitializeCriticalSection(&lock);
    names = device_names(GetCurrentProcessId());
    try {
        backend = new EmuBackend;
    } catch (...) {
        backend = nullptr;
    }
    connect_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    state_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    feature_event = CreateEventA(nullptr, FALSE, FALSE, names.feature_event);
    if (backend == nullptr || connect_event == nullptr || state_event == nullptr ||
        feature_event == nullptr) {
        report_failure("setting up the emulator");
        return TRUE;
    }
    // The control pipe exists before the start returns, so a test may open
    // it as soon as the library has enumerated once.
    HANDLE control = CreateNamedPipeA(names.control_pipe, PIPE_ACCESS_DUPLEX,
                                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                                      control_message_max, control_message_max, 0, nullptr);
    if (control == INVALID_HANDLE_VALUE) {
        report_failure("CreateNamedPipeA (control)");
        return TRUE;
    }
    HANDLE threads[2] = {CreateThread(nullptr, 0, listener_main, nullptr, 0, nullptr),
                         CreateThread(nullptr, 0, control_main, control, 0, nullptr)};
    for (HANDLE thread : threads) {
        if (thread == nullptr) {
            report_failure("CreateThread");
            return TRUE;
        }
        CloseHandle(thread);
    }
    start_ok = true;
    return TRUE;
}

} // namespace

namespace tolvex::test::standin {

bool emu_server_ready() {
    InitOnceExecuteOnce(&start_once, start, nullptr, nullptr);
    return start_ok && wait_until(device_settled);
}

bool emu_device_plugged() {
    if (!start_ok)
        return false;
    Locked guard;
    return plugged;
}

} // namespace tolvex::test::standin
