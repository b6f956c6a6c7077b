// Device notices on Windows: WM_DEVICECHANGE for two device-interface
// classes (HID, and COM ports), registered with RegisterDeviceNotificationW
// for a message-only window that the watch's thread makes and serves; that
// thread sleeps in MsgWaitForMultipleObjectsEx beside an event for the
// wake-up. Works from Windows 7 on and under Wine (CM_Register_Notification
// would need Windows 8).
//
// - user32 is bound at run time on the first open, never at the library's
//   load: the library's import table stays as it is, and a process that
//   never watches never loads user32 because of this library.
// - HID: the notice names the interface, the same path the listing gives
//   (its case may differ; the watch compares without case); only names that
//   carry the reader's vendor and product ids are reported.
// - COM ports: the notice names the port's device interface, not "COM3",
//   so a COM port change is reported as unknown, which makes the watch
//   compare the whole listing.
// - The window procedure runs inside PeekMessageW on the same thread; it
//   collects notices in the source's fixed room; when that is full the
//   rest are reported as one unknown change.
#include "api/watch_os.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <windows.h>

#include <dbt.h>

#include "base/reader_ids.h"

namespace tolvex::watch_os {

struct Source {
    HWND window = nullptr;
    HANDLE wake = nullptr;
    HDEVNOTIFY hid = nullptr;
    HDEVNOTIFY ports = nullptr;
    Event pending[max_events];
    int count = 0;
    bool lost = false;
};

namespace {

const GUID hid_interface = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
const GUID com_port_interface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

struct User32 {
    decltype(&::RegisterClassExW) register_class;
    decltype(&::CreateWindowExW) create_window;
    decltype(&::DestroyWindow) destroy_window;
    decltype(&::DefWindowProcW) def_window_proc;
    decltype(&::RegisterDeviceNotificationW) register_notification;
    decltype(&::UnregisterDeviceNotification) unregister_notification;
    decltype(&::MsgWaitForMultipleObjectsEx) msg_wait;
    decltype(&::PeekMessageW) peek_message;
    decltype(&::DispatchMessageW) dispatch_message;
    bool complete;
};

INIT_ONCE bind_once = INIT_ONCE_STATIC_INIT;
User32 user32 = {};

template <class F> void lookup(HMODULE module, const char* name, F* f, bool* complete) {
    const FARPROC p = GetProcAddress(module, name);
    static_assert(sizeof *f == sizeof p, "function pointers of one size");
    std::memcpy(f, &p, sizeof *f);
    if (*f == nullptr)
        *complete = false;
}

BOOL CALLBACK bind_now(PINIT_ONCE, PVOID, PVOID*) {
    const HMODULE m = LoadLibraryA("USER32.DLL");
    if (m == nullptr)
        return TRUE;
    User32& u = user32;
    u.complete = true;
    lookup(m, "RegisterClassExW", &u.register_class, &u.complete);
    lookup(m, "CreateWindowExW", &u.create_window, &u.complete);
    lookup(m, "DestroyWindow", &u.destroy_window, &u.complete);
    lookup(m, "DefWindowProcW", &u.def_window_proc, &u.complete);
    lookup(m, "RegisterDeviceNotificationW", &u.register_notification, &u.complete);
    lookup(m, "UnregisterDeviceNotification", &u.unregister_notification, &u.complete);
    lookup(m, "MsgWaitForMultipleObjectsEx", &u.msg_wait, &u.complete);
    lookup(m, "PeekMessageW", &u.peek_message, &u.complete);
    lookup(m, "DispatchMessageW", &u.dispatch_message, &u.complete);
    return TRUE;
}

const User32* bound() {
    InitOnceExecuteOnce(&bind_once, &bind_now, nullptr, nullptr);
    return user32.complete ? &user32 : nullptr;
}

const wchar_t class_name[] = L"TolvexDeviceWatch";

// The source of the window being served: the window procedure runs on the
// thread that owns it, inside that thread's PeekMessageW.
thread_local Source* serving = nullptr;

// A UTF-16 name as plain text (characters beyond ASCII become "?"); false when it does not fit.
bool narrow(const wchar_t* wide, size_t max_chars, char* out, size_t size) {
    size_t i = 0;
    for (; i < max_chars && wide[i] != 0; ++i) {
        if (i + 1 >= size)
            return false;
        const wchar_t c = wide[i];
        out[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    out[i] = '\0';
    return true;
}

bool contains_ids(const char* name) {
    char want[32];
    std::snprintf(want, sizeof want, "vid_%04x&pid_%04x", reader_vendor_id, reader_product_id);
    const size_t n = std::strlen(want);
    for (const char* p = name; *p != '\0'; ++p)
        if (_strnicmp(p, want, n) == 0)
            return true;
    return false;
}

void note(Source* s, WPARAM what, const DEV_BROADCAST_HDR* hdr) {
    if (hdr == nullptr || hdr->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        hdr->dbch_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_W))
        return;
    const auto* di = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(hdr);
    Event e;
    std::memset(&e, 0, sizeof e);
    e.change = what == DBT_DEVICEARRIVAL ? Change::arrived : Change::left;
    if (IsEqualGUID(di->dbcc_classguid, hid_interface)) {
        const size_t chars =
            (hdr->dbch_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) /
            sizeof(wchar_t);
        if (!narrow(di->dbcc_name, chars, e.node, sizeof e.node) || !contains_ids(e.node))
            return;
        e.kind = TOLVEX_DEVICE_HID;
    } else if (IsEqualGUID(di->dbcc_classguid, com_port_interface)) {
        e.kind = TOLVEX_DEVICE_SERIAL;
        e.change = Change::unknown;
    } else {
        return;
    }
    if (s->count < max_events)
        s->pending[s->count++] = e;
    else
        s->lost = true;
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_DEVICECHANGE && serving != nullptr &&
        (w == DBT_DEVICEARRIVAL || w == DBT_DEVICEREMOVECOMPLETE)) {
        note(serving, w, reinterpret_cast<const DEV_BROADCAST_HDR*>(l));
        return TRUE;
    }
    return user32.def_window_proc(window, message, w, l);
}

HDEVNOTIFY register_class_notices(const User32& u, HWND window, const GUID& guid) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter;
    std::memset(&filter, 0, sizeof filter);
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = guid;
    return u.register_notification(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

void release(const User32* u, Source* s) {
    if (u != nullptr) {
        if (s->hid != nullptr)
            u->unregister_notification(s->hid);
        if (s->ports != nullptr)
            u->unregister_notification(s->ports);
        if (s->window != nullptr)
            u->destroy_window(s->window);
    }
    if (s->wake != nullptr)
        CloseHandle(s->wake);
    serving = nullptr;
    delete s;
}

Status failure(const User32* u, Source* s, const char* step) {
    const int32_t error = static_cast<int32_t>(GetLastError());
    release(u, s);
    return status_failure(StatusCode::io_failed, step, error);
}

Status win32_open(Source** out) {
    *out = nullptr;
    const User32* u = bound();
    if (u == nullptr)
        return status_failure(StatusCode::unsupported, "load user32");
    Source* s = new (std::nothrow) Source;
    if (s == nullptr)
        return status_failure(StatusCode::no_resources, "watch");
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&window_proc), &module);
    WNDCLASSEXW wc;
    std::memset(&wc, 0, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = module;
    wc.lpszClassName = class_name;
    // Registered once per process; a second registration finds it there.
    if (u->register_class(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return failure(u, s, "RegisterClassExW");
    s->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (s->wake == nullptr)
        return failure(u, s, "CreateEventW");
    serving = s;
    s->window =
        u->create_window(0, class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
    if (s->window == nullptr)
        return failure(u, s, "CreateWindowExW");
    s->hid = register_class_notices(*u, s->window, hid_interface);
    if (s->hid == nullptr)
        return failure(u, s, "RegisterDeviceNotificationW HID");
    s->ports = register_class_notices(*u, s->window, com_port_interface);
    if (s->ports == nullptr)
        return failure(u, s, "RegisterDeviceNotificationW COM port");
    *out = s;
    return status_ok();
}

// Hands over what the window procedure collected.
int hand_over(Source* s, Event* events, int capacity) {
    int n = 0;
    for (; n < s->count && n < capacity; ++n)
        events[n] = s->pending[n];
    const int rest = s->count - n;
    std::memmove(s->pending, s->pending + n, static_cast<size_t>(rest) * sizeof(Event));
    s->count = rest;
    if (s->lost && n < capacity) {
        std::memset(&events[n], 0, sizeof events[n]);
        events[n++].change = Change::unknown;
        s->lost = false;
    }
    return n;
}

int win32_wait(Source* s, Event* events, int capacity, int32_t* error) {
    const User32& u = user32;
    for (;;) {
        MSG msg;
        while (u.peek_message(&msg, nullptr, 0, 0, PM_REMOVE))
            u.dispatch_message(&msg);
        if (s->count > 0 || s->lost)
            return hand_over(s, events, capacity);
        const DWORD r = u.msg_wait(1, &s->wake, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (r == WAIT_OBJECT_0)
            return 0;
        if (r != WAIT_OBJECT_0 + 1) {
            *error = static_cast<int32_t>(GetLastError());
            return -1;
        }
    }
}

void win32_wake(Source* s) {
    SetEvent(s->wake);
}

void win32_close(Source* s) {
    if (s != nullptr)
        release(bound(), s);
}

} // namespace

extern const Backend platform_table;
const Backend platform_table = {"win32", win32_open, win32_wait, win32_wake, win32_close};

} // namespace tolvex::watch_os
