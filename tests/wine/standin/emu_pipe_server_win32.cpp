#include "tests/wine/standin/emu_pipe_server_win32.h"

#include "tests/wine/standin/emu_backend.h"
#include "tests/wine/standin/standin_device.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

namespace {

using namespace tolvex::standin;

constexpr DWORD pipe_buffer_size = report_length * 16;
// Bounds on waits that only a broken peer makes long.
constexpr DWORD write_wait_ms = 2000;
constexpr DWORD state_wait_ms = 2000;
constexpr int max_connections = 16;

struct Connection {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE wake = nullptr; // auto-reset: input reports wait, or the device was unplugged
    bool unplugged = false;
};

// Everything below is guarded by `lock`, except the handles that never
// change after the start.
CRITICAL_SECTION lock;
EmuBackend* backend = nullptr;
Connection* connections[max_connections] = {};
Connection* active = nullptr; // the latest opener: the device answers it
bool plugged = true;
bool instance_open = false;     // the listener holds an unconnected instance
bool listening = false;         // ... and it waits in ConnectNamedPipe
HANDLE connect_event = nullptr; // manual-reset, of the listening instance
HANDLE state_event = nullptr;   // auto-reset: `plugged` changed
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

// Sends the input reports that are due, as long as this connection is the
// one the device answers. Gives how long to wait for the next one (INFINITE
// when none waits), or false in `ok` when the host end is gone.
DWORD send_input_reports(Connection* connection, bool& ok) {
    ok = true;
    for (;;) {
        BYTE message[report_length] = {}; // byte 0: report ID 0
        {
            Locked guard;
            uint64_t now = GetTickCount64();
            if (active != connection || !backend->next_input_report(now, message + 1)) {
                int64_t wait = active == connection ? backend->wait_ms(now) : -1;
                return wait < 0 ? INFINITE : static_cast<DWORD>(wait);
            }
        }
        if (!write_message(connection->pipe, message, report_length)) {
            ok = false;
            return INFINITE;
        }
    }
}

bool add_connection(Connection* connection) {
    Locked guard;
    for (Connection*& slot : connections) {
        if (slot == nullptr) {
            slot = connection;
            active = connection;
            backend->drop_input_reports();
            return true;
        }
    }
    return false;
}

void remove_connection(Connection* connection) {
    Locked guard;
    for (Connection*& slot : connections)
        if (slot == connection)
            slot = nullptr;
    if (active == connection)
        active = nullptr;
}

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
            } else if (GetLastError() == ERROR_MORE_DATA) {
                overlong = true; // dropped whole, like a report the device cannot take
                continue;
            } else if (GetLastError() != ERROR_OPERATION_ABORTED) {
                break;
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
    remove_connection(connection);
    DisconnectNamedPipe(connection->pipe);
    CloseHandle(connection->pipe);
    if (overlapped.hEvent != nullptr)
        CloseHandle(overlapped.hEvent);
    CloseHandle(connection->wake);
    delete connection;
    return 0;
}

void serve_connection(HANDLE pipe) {
    Connection* connection = new (std::nothrow) Connection;
    if (connection != nullptr) {
        connection->pipe = pipe;
        connection->wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (connection->wake != nullptr && add_connection(connection)) {
            HANDLE thread = CreateThread(nullptr, 0, connection_main, connection, 0, nullptr);
            if (thread != nullptr) {
                CloseHandle(thread);
                return;
            }
            report_failure("CreateThread");
            remove_connection(connection);
        }
        if (connection->wake != nullptr)
            CloseHandle(connection->wake);
        delete connection;
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

// Keeps one unconnected instance of the device pipe listening while the
// device is plugged, and hands each connected instance to its own thread.
DWORD WINAPI listener_main(void*) {
    for (;;) {
        bool is_plugged;
        {
            Locked guard;
            is_plugged = plugged;
            instance_open = plugged; // before the instance exists: an unplug waits for it
        }
        if (!is_plugged) {
            WaitForSingleObject(state_event, INFINITE);
            continue;
        }
        HANDLE pipe = CreateNamedPipeA(device_pipe_path, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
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
        if (ConnectNamedPipe(pipe, &overlapped)) {
            connected = true;
        } else if (GetLastError() == ERROR_PIPE_CONNECTED) {
            connected = true;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            {
                Locked guard;
                listening = true;
            }
            HANDLE waits[2] = {connect_event, state_event};
            DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (woke != WAIT_OBJECT_0)
                CancelIo(pipe); // unplugged: take the instance away
            DWORD ignored = 0;
            connected = GetOverlappedResult(pipe, &overlapped, &ignored, TRUE) != 0;
        } else {
            report_failure("ConnectNamedPipe");
        }
        {
            Locked guard;
            instance_open = false;
            listening = false;
            is_plugged = plugged;
        }
        if (connected && is_plugged) {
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

// An instance is ready for the next opener: listening, and nobody has
// connected to it yet (the connect event shows a connection at once, before
// the listener has noticed it).
bool device_ready() {
    return !plugged || (listening && WaitForSingleObject(connect_event, 0) == WAIT_TIMEOUT);
}

std::string run_control(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line == "unplug" || line == "replug") {
        bool plug = line == "replug";
        {
            Locked guard;
            plugged = plug;
            for (Connection* connection : connections) {
                if (connection != nullptr && !plug) {
                    connection->unplugged = true;
                    SetEvent(connection->wake);
                }
            }
        }
        SetEvent(state_event);
        bool settled = plug ? wait_until(device_ready) : wait_until([] {
            for (Connection* connection : connections)
                if (connection != nullptr)
                    return false;
            return !instance_open;
        });
        return settled ? "ok" : "error: the device pipe did not settle";
    }
    Locked guard;
    std::string answer = backend->control(line, GetTickCount64());
    if (active != nullptr)
        SetEvent(active->wake); // the line may have made input reports (a swipe)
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
            std::string answer;
            if (ReadFile(pipe, line, sizeof line, &length, nullptr)) {
                try {
                    answer = run_control(std::string(line, length));
                } catch (...) {
                    answer = "error: out of memory";
                }
            } else if (GetLastError() == ERROR_MORE_DATA) {
                while (!ReadFile(pipe, line, sizeof line, &length, nullptr) &&
                       GetLastError() == ERROR_MORE_DATA) {
                }
                answer = "error: line too long";
            } else {
                break; // the client went away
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
    backend = new (std::nothrow) EmuBackend;
    connect_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    state_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (backend == nullptr || connect_event == nullptr || state_event == nullptr) {
        report_failure("setting up the emulator");
        return TRUE;
    }
    // The control pipe exists before the start returns, so a test may open
    // it as soon as the library has enumerated once.
    HANDLE control = CreateNamedPipeA(control_pipe_path, PIPE_ACCESS_DUPLEX,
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

namespace tolvex::standin {

bool emu_server_ready() {
    InitOnceExecuteOnce(&start_once, start, nullptr, nullptr);
    return start_ok && wait_until(device_ready);
}

bool emu_device_plugged() {
    if (!start_ok)
        return false;
    Locked guard;
    return plugged;
}

} // namespace tolvex::standin
