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

constexpr char serial_sn[] = "serial-sn:";
constexpr char hid_sn[] = "hid-sn:";
constexpr char instance[] = "instance:";

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void copy(char* out, const char* text, size_t size = TOLVEX_NAME_SIZE) {
    size_t n = std::strlen(text);
    if (n >= size)
        n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// The id rule, one for both transports: the USB serial number with the
// transport, else the platform's lasting name (already in e.id), else the
// name.
void give_id(tolvex_device_entry& e) {
    if (e.info.serial_number[0] != '\0') {
        const char* prefix = e.info.kind == TOLVEX_DEVICE_HID ? hid_sn : serial_sn;
        const size_t n = std::strlen(prefix);
        std::memcpy(e.id, prefix, n);
        copy(e.id + n, e.info.serial_number, sizeof e.id - n);
    } else if (e.id[0] == '\0')
        copy(e.id, e.info.name);
}

// Takes every entry in listing order; `take` returns false to stop.
struct Walker {
    virtual ~Walker() = default;
    virtual bool take(const tolvex_device_entry& e) = 0;
};

void add_port(void* context, const tolvex_device_entry& port) {
    tolvex_device_entry e = port;
    give_id(e);
    static_cast<Walker*>(context)->take(e);
}

void walk(Walker& w) {
    port_list::list(&add_port, &w);
    const hid_os::Backend& os = hid_os::backend();
    char path[TOLVEX_NAME_SIZE];
    for (uint32_t i = 0; i < max_hid_interfaces && os.device_path(i, path, sizeof path); ++i) {
        hid_os::Identity id;
        if (!os.identify(path, &id) || id.vendor_id != reader_vendor_id ||
            id.product_id != reader_product_id)
            continue;
        tolvex_device_entry e;
        std::memset(&e, 0, sizeof e);
        tolvex_device_info& d = e.info;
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
        give_id(e);
        if (!w.take(e))
            return;
    }
}

struct Filler : Walker {
    tolvex_device_info* infos;
    tolvex_device_entry* entries;
    int capacity;
    int count = 0;

    Filler(tolvex_device_info* i, tolvex_device_entry* e, int c)
        : infos(i), entries(e), capacity(c) {}
    bool take(const tolvex_device_entry& e) override {
        if (count < capacity) {
            if (entries != nullptr)
                entries[count] = e;
            else
                infos[count] = e.info;
        }
        ++count;
        return true;
    }
};

struct Finder : Walker {
    const char* id;
    tolvex_device_entry* out;
    bool found = false;

    Finder(const char* i, tolvex_device_entry* o) : id(i), out(o) {}
    bool take(const tolvex_device_entry& e) override {
        if (found || std::strcmp(e.id, id) != 0)
            return true;
        *out = e;
        found = true;
        return false;
    }
};

} // namespace

int list_devices(tolvex_device_info* infos, tolvex_device_entry* entries, int capacity) {
    if (capacity < 0)
        capacity = 0;
    if (infos == nullptr && entries == nullptr && capacity > 0)
        return MSR_ERR_ARGUMENT;
    Filler filler(infos, entries, capacity);
    walk(filler);
    return filler.count;
}

bool find_device(const char* id, tolvex_device_entry* out) {
    Finder finder(id, out);
    walk(finder);
    return finder.found;
}

bool is_listed_id(const char* name) {
    return starts_with(name, serial_sn) || starts_with(name, hid_sn) || starts_with(name, instance);
}

} // namespace tolvex
