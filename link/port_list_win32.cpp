// Serial ports on Windows, from three sources merged by port name:
//  1. SetupAPI's Ports class: each present COM port with its friendly name
//     ("USB Serial Port (COM3)"), hardware id ("USB\VID_0403&PID_6001...")
//     and, for USB devices, the serial number at the end of the instance id.
//     SetupAPI's device-information calls are bound at run time, so that a
//     system (or a test's stand-in setupapi.dll) without them still loads
//     the library; without them this source gives nothing.
//  2. The registry's HARDWARE\DEVICEMAP\SERIALCOMM, which every serial
//     driver fills, including ones SetupAPI does not show.
//  3. The DOS device names COM1 to COM256 (QueryDosDeviceA). Wine lists
//     there, and in SERIALCOMM, only the ports it made itself: ports mapped
//     in the prefix's dosdevices folder afterwards show in no list. When
//     SetupAPI knows no port at all (as under Wine), each name is therefore
//     also asked for its attributes (GetFileAttributesA, which reads no
//     data and leaves the port to any other opener): a name that is not
//     there fails with "not found" or "bad device type", a port with
//     anything else.
#include "link/port_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <windows.h>

#include <setupapi.h>

namespace tolvex::port_list {

namespace {

using GetClassDevsFn = HDEVINFO(WINAPI*)(const GUID*, PCSTR, HWND, DWORD);
using EnumDeviceInfoFn = BOOL(WINAPI*)(HDEVINFO, DWORD, PSP_DEVINFO_DATA);
using GetRegistryPropertyFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD,
                                            PDWORD);
using OpenDevRegKeyFn = HKEY(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, DWORD, DWORD, REGSAM);
using GetInstanceIdFn = BOOL(WINAPI*)(HDEVINFO, PSP_DEVINFO_DATA, PSTR, DWORD, PDWORD);
using DestroyListFn = BOOL(WINAPI*)(HDEVINFO);

// The Ports device class (GUID_DEVCLASS_PORTS).
const GUID ports_class = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

template <class F> F lookup(HMODULE module, const char* name) {
    const FARPROC p = GetProcAddress(module, name);
    F f = nullptr;
    static_assert(sizeof f == sizeof p, "function pointers of one size");
    std::memcpy(&f, &p, sizeof f);
    return f;
}

constexpr int max_ports = 256;

struct Collected {
    tolvex_device_entry ports[max_ports];
    int count = 0;

    tolvex_device_entry* find(const char* name) {
        for (int i = 0; i < count; ++i)
            if (_stricmp(ports[i].info.name, name) == 0)
                return &ports[i];
        return nullptr;
    }
    tolvex_device_entry* add(const char* name) {
        if (tolvex_device_entry* p = find(name))
            return p;
        if (count == max_ports)
            return nullptr;
        tolvex_device_entry& e = ports[count++];
        std::memset(&e, 0, sizeof e);
        tolvex_device_info& d = e.info;
        d.kind = TOLVEX_DEVICE_SERIAL;
        d.vendor_id = -1;
        d.product_id = -1;
        std::snprintf(d.name, sizeof d.name, "%s", name);
        std::snprintf(d.path, sizeof d.path, "\\\\.\\%s", name);
        return &e;
    }
};

bool is_com_name(const char* name) {
    return _strnicmp(name, "COM", 3) == 0 && name[3] >= '1' && name[3] <= '9';
}

// "...VID_0403&PID_6001..." gives 0x0403 and 0x6001.
void usb_ids(const char* hardware_id, int* vendor, int* product) {
    const char* v = std::strstr(hardware_id, "VID_");
    const char* p = std::strstr(hardware_id, "PID_");
    if (v != nullptr && p != nullptr) {
        *vendor = static_cast<int>(std::strtol(v + 4, nullptr, 16));
        *product = static_cast<int>(std::strtol(p + 4, nullptr, 16));
    }
}

void from_setupapi(Collected& c) {
    const HMODULE module = LoadLibraryA("SETUPAPI.DLL");
    if (module == nullptr)
        return;
    const auto get_class_devs = lookup<GetClassDevsFn>(module, "SetupDiGetClassDevsA");
    const auto enum_info = lookup<EnumDeviceInfoFn>(module, "SetupDiEnumDeviceInfo");
    const auto get_property =
        lookup<GetRegistryPropertyFn>(module, "SetupDiGetDeviceRegistryPropertyA");
    const auto open_key = lookup<OpenDevRegKeyFn>(module, "SetupDiOpenDevRegKey");
    const auto instance_id = lookup<GetInstanceIdFn>(module, "SetupDiGetDeviceInstanceIdA");
    const auto destroy = lookup<DestroyListFn>(module, "SetupDiDestroyDeviceInfoList");
    if (get_class_devs == nullptr || enum_info == nullptr || get_property == nullptr ||
        open_key == nullptr || destroy == nullptr)
        return; // the module stays loaded, as HID.DLL does
    const HDEVINFO set = get_class_devs(&ports_class, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA info;
    for (DWORD i = 0; i < 1024; ++i) {
        std::memset(&info, 0, sizeof info);
        info.cbSize = sizeof info;
        if (!enum_info(set, i, &info))
            break;
        char name[64] = "";
        const HKEY key = open_key(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key != INVALID_HANDLE_VALUE) {
            DWORD size = sizeof name - 1, type = 0;
            if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                                 &size) != ERROR_SUCCESS ||
                type != REG_SZ)
                name[0] = '\0';
            name[sizeof name - 1] = '\0';
            RegCloseKey(key);
        }
        if (!is_com_name(name)) // LPT ports share the class
            continue;
        tolvex_device_entry* e = c.add(name);
        if (e == nullptr)
            break;
        tolvex_device_info* d = &e->info;
        char text[TOLVEX_NAME_SIZE];
        // Multi-strings end with two NULs: keep one spare byte for them.
        if (get_property(set, &info, SPDRP_FRIENDLYNAME, nullptr, reinterpret_cast<BYTE*>(text),
                         sizeof text - 2, nullptr)) {
            text[sizeof text - 1] = '\0';
            std::snprintf(d->description, sizeof d->description, "%s", text);
        }
        if (get_property(set, &info, SPDRP_HARDWAREID, nullptr, reinterpret_cast<BYTE*>(text),
                         sizeof text - 2, nullptr)) {
            text[sizeof text - 1] = '\0';
            std::snprintf(d->hardware_id, sizeof d->hardware_id, "%s", text);
            usb_ids(text, &d->vendor_id, &d->product_id);
        }
        // The instance id stays the port's across replugs into the same
        // socket, and across renumbered COM names.
        const bool has_instance =
            instance_id != nullptr && instance_id(set, &info, text, sizeof text, nullptr);
        if (has_instance)
            std::snprintf(e->id, sizeof e->id, "instance:%s", text);
        // USB\VID_0403&PID_6001\A12345: the last part is the serial number
        // unless Windows made one up (it then holds "&").
        if (has_instance && _strnicmp(text, "USB\\", 4) == 0) {
            const char* last = std::strrchr(text, '\\');
            if (last != nullptr && std::strchr(last, '&') == nullptr)
                std::snprintf(d->serial_number, sizeof d->serial_number, "%s", last + 1);
        }
    }
    destroy(set);
}

void from_serialcomm(Collected& c) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return;
    for (DWORD i = 0; i < 1024; ++i) {
        char value_name[256];
        char data[64];
        DWORD name_size = sizeof value_name, data_size = sizeof data - 1, type = 0;
        if (RegEnumValueA(key, i, value_name, &name_size, nullptr, &type,
                          reinterpret_cast<BYTE*>(data), &data_size) != ERROR_SUCCESS)
            break;
        data[data_size < sizeof data ? data_size : sizeof data - 1] = '\0';
        if (type == REG_SZ && is_com_name(data))
            c.add(data);
    }
    RegCloseKey(key);
}

void from_dos_devices(Collected& c, bool ask_attributes) {
    for (int n = 1; n <= max_ports; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "COM%d", n);
        char target[512];
        if (QueryDosDeviceA(name, target, sizeof target) != 0) {
            c.add(name);
            continue;
        }
        if (!ask_attributes)
            continue;
        char path[24];
        std::snprintf(path, sizeof path, "\\\\.\\%s", name);
        if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
            c.add(name);
            continue;
        }
        const DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND && e != ERROR_BAD_DEV_TYPE &&
            e != ERROR_INVALID_NAME)
            c.add(name);
    }
}

} // namespace

bool list(Found found, void* context) {
    // About 70 kB: on the heap, never on the host's stack.
    Collected* c = new (std::nothrow) Collected;
    if (c == nullptr)
        return false;
    from_setupapi(*c);
    const bool setupapi_knows_ports = c->count > 0;
    from_serialcomm(*c);
    from_dos_devices(*c, !setupapi_knows_ports);
    // By number: COM2 before COM10.
    for (int i = 1; i < c->count; ++i)
        for (int j = i; j > 0 && std::atoi(c->ports[j].info.name + 3) <
                                     std::atoi(c->ports[j - 1].info.name + 3);
             --j) {
            tolvex_device_entry t = c->ports[j];
            c->ports[j] = c->ports[j - 1];
            c->ports[j - 1] = t;
        }
    for (int i = 0; i < c->count; ++i)
        found(context, c->ports[i]);
    delete c;
    return true;
}

void set_roots(const char*, const char*) {}

} // namespace tolvex::port_list
