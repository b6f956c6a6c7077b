// Stand-in hid.dll: the six HID class library functions the library binds,
// answering for the emulator's pipe (standin_device.h) and for no other
// handle. Each refuses what the real library would refuse (a foreign handle,
// a report of the wrong length, bad preparsed data), so a caller's mistake
// shows up as a failure rather than passing unnoticed.
#include "tests/wine/standin/standin_device.h"

#include <windows.h>

extern "C" {
#include <hidsdi.h>
}

#include <cstring>

namespace {

using namespace tolvex::test::standin;

const GUID hid_interface_guid = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

// The emulator's pipe is served inside this process; its client end is what
// the host opened through the interface path.
bool is_device_handle(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return false;
    ULONG server_pid = 0;
    DWORD flags = 0;
    if (!GetNamedPipeServerProcessId(handle, &server_pid) || server_pid != GetCurrentProcessId())
        return false;
    if (!GetNamedPipeInfo(handle, &flags, nullptr, nullptr, nullptr))
        return false;
    return (flags & PIPE_SERVER_END) == 0 && (flags & PIPE_TYPE_MESSAGE) != 0;
}

// Preparsed data is opaque to callers; ours only has to be recognised again.
constexpr uint32_t preparsed_magic = 0x54564850; // "PHVT"
struct Preparsed {
    uint32_t magic;
};

bool is_preparsed(const void* data) {
    return data != nullptr && static_cast<const Preparsed*>(data)->magic == preparsed_magic;
}

// Set by the emulator each time it has taken a feature report.
HANDLE feature_event = nullptr;
INIT_ONCE feature_event_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK open_feature_event(PINIT_ONCE, void*, void**) {
    feature_event =
        CreateEventA(nullptr, FALSE, FALSE, device_names(GetCurrentProcessId()).feature_event);
    return TRUE;
}

// How long the device may take to take a report before the write counts as
// failed; only a broken emulator comes near it.
constexpr DWORD feature_wait_ms = 5000;

} // namespace

extern "C" {

void NTAPI HidD_GetHidGuid(LPGUID guid) {
    if (guid != nullptr)
        *guid = hid_interface_guid;
}

BOOLEAN NTAPI HidD_GetAttributes(HANDLE device, PHIDD_ATTRIBUTES attributes) {
    if (attributes == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!is_device_handle(device)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // A pipe client starts in byte read mode; a HID handle delivers one
    // whole report per read, which message mode gives. This is the first
    // call the host makes on a freshly opened handle.
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(device, &mode, nullptr, nullptr))
        return FALSE;
    attributes->Size = sizeof(HIDD_ATTRIBUTES);
    attributes->VendorID = device_vendor_id;
    attributes->ProductID = device_product_id;
    attributes->VersionNumber = device_version;
    return TRUE;
}

BOOLEAN NTAPI HidD_GetPreparsedData(HANDLE device, PHIDP_PREPARSED_DATA* data) {
    if (data == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!is_device_handle(device)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(Preparsed));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    static_cast<Preparsed*>(block)->magic = preparsed_magic;
    *data = static_cast<PHIDP_PREPARSED_DATA>(block);
    return TRUE;
}

BOOLEAN NTAPI HidD_FreePreparsedData(PHIDP_PREPARSED_DATA data) {
    if (!is_preparsed(data))
        return FALSE;
    reinterpret_cast<Preparsed*>(data)->magic = 0;
    HeapFree(GetProcessHeap(), 0, data);
    return TRUE;
}

NTSTATUS NTAPI HidP_GetCaps(PHIDP_PREPARSED_DATA data, PHIDP_CAPS caps) {
    if (!is_preparsed(data) || caps == nullptr)
        return HIDP_STATUS_INVALID_PREPARSED_DATA;
    std::memset(caps, 0, sizeof(*caps));
    caps->UsagePage = 0xFF00; // vendor-defined
    caps->Usage = 0x0001;
    caps->InputReportByteLength = report_length;
    caps->OutputReportByteLength = report_length;
    caps->FeatureReportByteLength = report_length;
    caps->NumberLinkCollectionNodes = 1;
    return HIDP_STATUS_SUCCESS;
}

BOOLEAN NTAPI HidD_SetFeature(HANDLE device, PVOID report, ULONG length) {
    if (!is_device_handle(device)) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    // The device has no report IDs: a report is ID 0 and 64 bytes.
    if (report == nullptr || length != report_length || static_cast<const BYTE*>(report)[0] != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    InitOnceExecuteOnce(&feature_event_once, open_feature_event, nullptr, nullptr);
    if (feature_event == nullptr)
        return FALSE;
    ResetEvent(feature_event);
    // The host opened the handle for overlapped I/O, so the write needs its
    // own OVERLAPPED record; it must not disturb a read pending on another
    // thread.
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (overlapped.hEvent == nullptr)
        return FALSE;
    DWORD written = 0;
    BOOL ok = WriteFile(device, report, length, &written, &overlapped);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (!ok && error == ERROR_IO_PENDING) {
        if (WaitForSingleObject(overlapped.hEvent, feature_wait_ms) != WAIT_OBJECT_0)
            CancelIo(device);
        ok = GetOverlappedResult(device, &overlapped, &written, TRUE);
        error = ok ? ERROR_SUCCESS : GetLastError();
    }
    CloseHandle(overlapped.hEvent);
    if (ok && written != length) {
        ok = FALSE;
        error = ERROR_WRITE_FAULT;
    }
    // Like a set-report request, the call completes once the device has the
    // report.
    if (ok && WaitForSingleObject(feature_event, feature_wait_ms) != WAIT_OBJECT_0) {
        ok = FALSE;
        error = ERROR_TIMEOUT;
    }
    if (!ok)
        SetLastError(error);
    return ok ? TRUE : FALSE;
}

} // extern "C"
