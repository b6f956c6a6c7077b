#include "api/device_list.h"

#include "base/reader_ids.h"
#include "hid/hid_os.h"
#include "link/port_list.h"

#include <cstdio>
#include <cstring>

namespace tolvex {

namespace {

// The HID walk looks at as many interfaces as the link's own walk.
constexpr uint32_t max_hid_interfaces = 64;

struct Filler {
    tolvex_device_info* devices;
    int capacity;
    int count;

    void add(const tolvex_device_info& d) {
        if (count < capacity)
            devices[count] = d;
        ++count;
    }
};

void add_port(void* context, const tolvex_device_info& port) {
    static_cast<Filler*>(context)->add(port);
}

void copy(char* out, const char* text, size_t size = TOLVEX_NAME_SIZE) {
    size_t n = std::strlen(text);
    if (n >= size)
        n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

} // namespace

int list_devices(tolvex_device_info* devices, int capacity) {
    if (capacity < 0)
        capacity = 0;
    if (devices == nullptr && capacity > 0)
        return MSR_ERR_ARGUMENT;
    Filler filler{devices, capacity, 0};
    port_list::list(&add_port, &filler);

    const hid_os::Backend& os = hid_os::backend();
    char path[TOLVEX_NAME_SIZE];
    for (uint32_t i = 0; i < max_hid_interfaces && os.device_path(i, path, sizeof path); ++i) {
        hid_os::Identity id;
        if (!os.identify(path, &id) || id.vendor_id != reader_vendor_id ||
            id.product_id != reader_product_id)
            continue;
        tolvex_device_info d;
        std::memset(&d, 0, sizeof d);
        d.kind = TOLVEX_DEVICE_HID;
        d.vendor_id = id.vendor_id;
        d.product_id = id.product_id;
        // "HID:" and the path, cut to the name's room (a path that long
        // does not occur).
        std::memcpy(d.name, "HID:", 4);
        copy(d.name + 4, path, sizeof d.name - 4);
        copy(d.path, path);
        copy(d.description, id.product);
        copy(d.serial_number, id.serial_number);
        filler.add(d);
    }
    return filler.count;
}

} // namespace tolvex
