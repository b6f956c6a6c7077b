// Stand-in setupapi.dll: the four device-interface functions the library
// imports, listing the emulator's device as the only present HID interface.
// The first enumeration starts the emulator's pipe server. Arguments are
// checked as the real functions check them (record sizes, handles, the
// two-call size query), so a caller's mistake fails here as it would there.
#include "tests/wine/standin/emu_pipe_server_win32.h"
#include "tests/wine/standin/standin_device.h"

#define _SETUPAPI_ // define the functions here rather than import them
#include <windows.h>

#include <setupapi.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

using namespace tolvex::test::standin;

const GUID hid_interface_guid = {
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// The device setup class of HID devices, for SP_DEVINFO_DATA.
const GUID hid_class_guid = {
    0x745A17A0, 0x74D3, 0x11D0, {0xB6, 0xFE, 0x00, 0xA0, 0xC9, 0x0F, 0x57, 0xDA}};

// A set is a snapshot taken when it is made: the emulator's interface when
// HID interfaces were asked for and the device was plugged, else nothing.
struct InterfaceSet {
    bool in_use;
    DWORD count;
};
constexpr int max_sets = 32;
InterfaceSet sets[max_sets];
CRITICAL_SECTION sets_lock;
INIT_ONCE sets_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK init_sets(PINIT_ONCE, void*, void**) {
    InitializeCriticalSection(&sets_lock);
    return TRUE;
}

struct SetsLocked {
    SetsLocked() {
        InitOnceExecuteOnce(&sets_once, init_sets, nullptr, nullptr);
        EnterCriticalSection(&sets_lock);
    }
    ~SetsLocked() { LeaveCriticalSection(&sets_lock); }
    SetsLocked(const SetsLocked&) = delete;
    SetsLocked& operator=(const SetsLocked&) = delete;
};

// The set behind a handle; null for anything this DLL did not hand out.
InterfaceSet* find_set(HDEVINFO handle) {
    for (InterfaceSet& set : sets)
        if (handle == &set && set.in_use)
            return &set;
    return nullptr;
}

// Marks the interface records this DLL fills in.
constexpr ULONG_PTR interface_cookie = 0x54564801;

bool same_guid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

} // namespace

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* class_guid, PCSTR, HWND, DWORD flags) {
    if (class_guid == nullptr && (flags & DIGCF_ALLCLASSES) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool wants_hid = class_guid != nullptr && (flags & DIGCF_DEVICEINTERFACE) != 0 &&
                     same_guid(*class_guid, hid_interface_guid);
    DWORD count = 0;
    if (wants_hid) {
        if (emu_server_ready())
            count = emu_device_plugged() ? 1 : 0;
        else
            std::fprintf(stderr, "stand-in setupapi: the emulator's device is not ready\n");
    }
    SetsLocked guard;
    for (InterfaceSet& set : sets) {
        if (!set.in_use) {
            set.in_use = true;
            set.count = count;
            return &set;
        }
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA device,
                                        const GUID* interface_guid, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA data) {
    SetsLocked guard;
    InterfaceSet* set = find_set(handle);
    if (set == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    if (interface_guid == nullptr || data == nullptr || device != nullptr)
        return fail(ERROR_INVALID_PARAMETER);
    if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (!same_guid(*interface_guid, hid_interface_guid) || index >= set->count)
        return fail(ERROR_NO_MORE_ITEMS);
    data->InterfaceClassGuid = hid_interface_guid;
    data->Flags = SPINT_ACTIVE;
    data->Reserved = interface_cookie;
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                             DWORD detail_size, PDWORD required_size,
                                             PSP_DEVINFO_DATA device) {
    SetsLocked guard;
    if (find_set(handle) == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        data->Reserved != interface_cookie)
        return fail(ERROR_INVALID_PARAMETER);
    if (detail == nullptr && detail_size != 0)
        return fail(ERROR_INVALID_USER_BUFFER);
    if (detail != nullptr && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A))
        return fail(ERROR_INVALID_USER_BUFFER);
    if (device != nullptr && device->cbSize != sizeof(SP_DEVINFO_DATA))
        return fail(ERROR_INVALID_USER_BUFFER);
    const DeviceNames names = device_names(GetCurrentProcessId());
    const std::size_t path_size = std::strlen(names.device_pipe) + 1;
    DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path_size);
    if (required_size != nullptr)
        *required_size = needed;
    if (detail == nullptr || detail_size < needed)
        return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, names.device_pipe, path_size);
    if (device != nullptr) {
        device->ClassGuid = hid_class_guid;
        device->DevInst = 1;
        device->Reserved = 0;
    }
    return TRUE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    SetsLocked guard;
    InterfaceSet* set = find_set(handle);
    if (set == nullptr)
        return fail(ERROR_INVALID_HANDLE);
    set->in_use = false;
    return TRUE;
}

} // extern "C"
