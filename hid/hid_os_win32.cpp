// HID access on Windows: SetupAPI enumeration of the HID interface class,
// "HID.DLL" bound at run time, overlapped ReadFile on the device file.
//
// "HID.DLL" is loaded with LoadLibraryA and its entry points looked up with
// GetProcAddress on first use, never from the library's load-time
// initialization (that would run under the loader's lock). It is never
// linked and never unloaded. A missing library or entry point leaves a null
// pointer that is tested before every call.
//
// Each read has its own auto-reset event and OVERLAPPED record, so reads and
// feature writes on one handle share no completion state. Besides its own
// event a read waits on the handle's cancel event (manual reset, set by
// cancel_reads and never cleared): CancelIo cancels only the calling
// thread's I/O, so the reading thread wakes and cancels its own read, and
// finishes it before it returns.
#include "hid/handle_table.h"
#include "hid/hid_os.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <windows.h>

#include <setupapi.h>
extern "C" {
#include <hidsdi.h> // brings hidusage.h and hidpi.h in their order
}

namespace tolvex::hid_os {

namespace {

using GetHidGuidFn = void(WINAPI*)(LPGUID);
using GetAttributesFn = BOOLEAN(WINAPI*)(HANDLE, PHIDD_ATTRIBUTES);
using GetPreparsedDataFn = BOOLEAN(WINAPI*)(HANDLE, PHIDP_PREPARSED_DATA*);
using GetCapsFn = NTSTATUS(WINAPI*)(PHIDP_PREPARSED_DATA, PHIDP_CAPS);
using FreePreparsedDataFn = BOOLEAN(WINAPI*)(PHIDP_PREPARSED_DATA);
using SetFeatureFn = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);
using GetStringFn = BOOLEAN(WINAPI*)(HANDLE, PVOID, ULONG);

constexpr NTSTATUS hidp_status_success = 0x00110000;

struct EntryPoints {
    GetHidGuidFn get_hid_guid;
    GetAttributesFn get_attributes;
    GetPreparsedDataFn get_preparsed_data;
    GetCapsFn get_caps;
    FreePreparsedDataFn free_preparsed_data;
    SetFeatureFn set_feature;
    // Only for describing a device in a listing; not part of the mask.
    GetStringFn get_product_string;
    GetStringFn get_serial_number_string;
    uint32_t found;
};

INIT_ONCE bind_once = INIT_ONCE_STATIC_INIT;
EntryPoints hid = {};

template <class F> F lookup(HMODULE module, const char* name, uint32_t bit) {
    const FARPROC p = GetProcAddress(module, name);
    F f = nullptr;
    static_assert(sizeof f == sizeof p, "function pointers of one size");
    std::memcpy(&f, &p, sizeof f);
    if (f != nullptr)
        hid.found |= bit;
    return f;
}

BOOL CALLBACK bind_now(PINIT_ONCE, PVOID, PVOID*) {
    const HMODULE module = LoadLibraryA("HID.DLL");
    if (module == nullptr)
        return TRUE; // every pointer stays null
    hid.get_hid_guid = lookup<GetHidGuidFn>(module, "HidD_GetHidGuid", entry_get_hid_guid);
    hid.get_attributes =
        lookup<GetAttributesFn>(module, "HidD_GetAttributes", entry_get_attributes);
    hid.get_preparsed_data =
        lookup<GetPreparsedDataFn>(module, "HidD_GetPreparsedData", entry_get_preparsed_data);
    hid.get_caps = lookup<GetCapsFn>(module, "HidP_GetCaps", entry_get_caps);
    hid.free_preparsed_data =
        lookup<FreePreparsedDataFn>(module, "HidD_FreePreparsedData", entry_free_preparsed_data);
    hid.set_feature = lookup<SetFeatureFn>(module, "HidD_SetFeature", entry_set_feature);
    hid.get_product_string = lookup<GetStringFn>(module, "HidD_GetProductString", 0);
    hid.get_serial_number_string = lookup<GetStringFn>(module, "HidD_GetSerialNumberString", 0);
    return TRUE;
}

const EntryPoints& bound() {
    InitOnceExecuteOnce(&bind_once, &bind_now, nullptr, nullptr);
    return hid;
}

struct Slot {
    HANDLE file = INVALID_HANDLE_VALUE;
    HANDLE cancel = nullptr;
};

HandleTable<Slot, 16> slots;

Slot* slot_of(Handle h) {
    return slots.find(h);
}

} // namespace

uint32_t LoadHidLibrary() {
    return bound().found;
}

bool device_path(uint32_t index, char* path, uint32_t capacity) {
    const EntryPoints& e = bound();
    if (e.get_hid_guid == nullptr || path == nullptr)
        return false;
    GUID guid;
    e.get_hid_guid(&guid);
    const HDEVINFO set =
        SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return false;
    bool found = false;
    SP_DEVICE_INTERFACE_DATA data;
    std::memset(&data, 0, sizeof data);
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) {
        // A detail record whose path fits the caller's buffer fits here;
        // a longer one is refused without allocating for it.
        union {
            SP_DEVICE_INTERFACE_DETAIL_DATA_A detail;
            char bytes[sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) + 1024];
        } record;
        DWORD needed = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        if (needed >= sizeof record.detail && needed <= sizeof record) {
            record.detail.cbSize = sizeof record.detail;
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, &record.detail, needed, nullptr,
                                                 nullptr)) {
                const char* p = record.detail.DevicePath;
                const size_t room =
                    needed - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
                const size_t len = strnlen(p, room);
                if (len < room && len + 1 <= capacity) {
                    std::memcpy(path, p, len + 1);
                    found = true;
                }
            }
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

namespace {

// A device string (UTF-16 from HID.DLL) as plain text: characters above
// 0x7E become "?".
void narrow(GetStringFn get, HANDLE file, char* out, size_t size) {
    out[0] = '\0';
    wchar_t wide[127];
    std::memset(wide, 0, sizeof wide);
    if (get == nullptr || !get(file, wide, sizeof wide - sizeof(wchar_t)))
        return;
    size_t i = 0;
    for (; i + 1 < size && i < 126 && wide[i] != 0; ++i)
        out[i] = (wide[i] >= 0x20 && wide[i] < 0x7F) ? static_cast<char>(wide[i]) : '?';
    out[i] = '\0';
}

} // namespace

bool identify(const char* path, Identity* out) {
    const EntryPoints& e = bound();
    if (path == nullptr || out == nullptr || e.get_attributes == nullptr)
        return false;
    // No access asked for: the attributes can be read while another program
    // has the device open.
    const HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    HIDD_ATTRIBUTES a;
    std::memset(&a, 0, sizeof a);
    a.Size = sizeof a;
    Identity id;
    const bool ok = e.get_attributes(file, &a) != 0;
    if (ok) {
        id.vendor_id = a.VendorID;
        id.product_id = a.ProductID;
        narrow(e.get_product_string, file, id.product, sizeof id.product);
        narrow(e.get_serial_number_string, file, id.serial_number, sizeof id.serial_number);
    }
    CloseHandle(file);
    if (ok)
        *out = id;
    return ok;
}

Handle open(const char* path) {
    if (path == nullptr)
        return invalid_handle;
    Slot* slot = nullptr;
    const Handle h = slots.claim(&slot);
    if (h == invalid_handle)
        return invalid_handle;
    Slot& s = *slot;
    s.file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
    if (s.file == INVALID_HANDLE_VALUE) {
        slots.release(h);
        return invalid_handle;
    }
    s.cancel = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (s.cancel == nullptr) {
        CloseHandle(s.file);
        s.file = INVALID_HANDLE_VALUE;
        slots.release(h);
        return invalid_handle;
    }
    return h;
}

bool attributes(Handle h, uint16_t* vendor_id, uint16_t* product_id) {
    const EntryPoints& e = bound();
    Slot* s = slot_of(h);
    if (s == nullptr || e.get_attributes == nullptr)
        return false;
    HIDD_ATTRIBUTES a;
    std::memset(&a, 0, sizeof a);
    a.Size = sizeof a;
    if (!e.get_attributes(s->file, &a))
        return false;
    *vendor_id = a.VendorID;
    *product_id = a.ProductID;
    return true;
}

bool report_lengths(Handle h, ReportLengths* lengths) {
    const EntryPoints& e = bound();
    Slot* s = slot_of(h);
    if (s == nullptr || e.get_preparsed_data == nullptr)
        return false;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    if (!e.get_preparsed_data(s->file, &preparsed))
        return false;
    HIDP_CAPS caps;
    std::memset(&caps, 0, sizeof caps);
    const bool ok = e.get_caps != nullptr && e.get_caps(preparsed, &caps) == hidp_status_success;
    if (e.free_preparsed_data != nullptr)
        e.free_preparsed_data(preparsed);
    if (!ok)
        return false;
    *lengths = {caps.InputReportByteLength, caps.OutputReportByteLength,
                caps.FeatureReportByteLength};
    return true;
}

bool write_feature(Handle h, const uint8_t* report, uint32_t length) {
    const EntryPoints& e = bound();
    Slot* s = slot_of(h);
    if (s == nullptr || e.set_feature == nullptr || report == nullptr)
        return false;
    // The call only reads the report, whatever its prototype says.
    return e.set_feature(s->file, const_cast<uint8_t*>(report), length) != FALSE;
}

ReadStatus read_input(Handle h, uint8_t* buf, uint32_t length, uint32_t timeout_ms,
                      uint32_t* bytes_read) {
    Slot* s = slot_of(h);
    if (s == nullptr || buf == nullptr)
        return ReadStatus::failed;
    if (WaitForSingleObject(s->cancel, 0) == WAIT_OBJECT_0)
        return ReadStatus::failed;
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr)
        return ReadStatus::failed;
    OVERLAPPED ov;
    std::memset(&ov, 0, sizeof ov);
    ov.hEvent = event;
    DWORD n = 0;
    ReadStatus result = ReadStatus::failed;
    if (ReadFile(s->file, buf, length, &n, &ov)) {
        *bytes_read = n;
        result = ReadStatus::ok;
    } else if (GetLastError() == ERROR_IO_PENDING) {
        const HANDLE waits[2] = {event, s->cancel};
        const DWORD w = WaitForMultipleObjects(2, waits, FALSE, timeout_ms);
        if (w == WAIT_OBJECT_0) {
            if (GetOverlappedResult(s->file, &ov, &n, FALSE)) {
                *bytes_read = n;
                result = ReadStatus::ok;
            }
        } else {
            // Time-out, cancel or a failed wait: cancel this thread's read
            // and let it finish, so that buf and ov are free when we return.
            CancelIo(s->file);
            const BOOL done = GetOverlappedResult(s->file, &ov, &n, TRUE);
            if (w == WAIT_TIMEOUT) {
                // A report that completed as the wait gave up is not lost.
                if (done) {
                    *bytes_read = n;
                    result = ReadStatus::ok;
                } else {
                    result = ReadStatus::timed_out;
                }
            }
        }
    }
    CloseHandle(event);
    return result;
}

void cancel_reads(Handle h) {
    if (Slot* s = slot_of(h))
        SetEvent(s->cancel);
}

void close(Handle h) {
    Slot* s = slot_of(h);
    if (s == nullptr)
        return;
    CloseHandle(s->file);
    CloseHandle(s->cancel);
    s->file = INVALID_HANDLE_VALUE;
    s->cancel = nullptr;
    slots.release(h);
}

int32_t last_os_error() {
    return static_cast<int32_t>(GetLastError());
}

} // namespace tolvex::hid_os
