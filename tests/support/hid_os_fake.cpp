// The fake HID access for tests (see hid_os_fake.h).
//
// Nothing on the message path allocates: input reports wait in a fixed ring
// per device and the feature log has fixed room, so a program that counts
// allocations over this seam sees only the library's own (none).
#include "tests/support/hid_os_fake.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvex {

namespace {

using hid_os::Handle;
using hid_os::invalid_handle;
using hid_os::ReadStatus;
using hid_os::ReportLengths;
using hid_os::wait_forever;

// One report as the fake holds it.
struct Report {
    uint32_t length = 0;
    uint8_t bytes[tolvex::test::hid_fake::max_report] = {};
};

// Input reports not yet read, oldest first, in fixed room.
struct InputQueue {
    static constexpr size_t capacity = 64;
    Report reports[capacity];
    size_t first = 0;
    size_t count = 0;

    bool full() const { return count == capacity; }
    bool empty() const { return count == 0; }
    Report& back_slot() { return reports[(first + count) % capacity]; }
    const Report& front() const { return reports[first]; }
    // A report read is gone from the queue, as from the kernel's, whose
    // memory is not the host's: no copy stays here (card data).
    void pop() {
        Report& r = reports[first];
        std::memset(r.bytes, 0, r.length);
        r.length = 0;
        first = (first + 1) % capacity;
        --count;
    }
};

struct Device {
    tolvex::test::hid_fake::FakeDevice config;
    bool present = true;
    bool held = false;
    bool stalled = false;
    Handle open_handle = invalid_handle;
    int opens = 0;
    int waiting = 0;
    uint32_t last_read_timeout = 0; // of the last read_input that reached the device
    tolvex::test::hid_fake::Model* model = nullptr;
    InputQueue inputs;
    Report features[tolvex::test::hid_fake::feature_log_size]; // the first ones since a clear
    size_t feature_count = 0;
};

struct Slot {
    int device = -1; // index into devices, -1 when the slot is free
    bool cancelled = false;
};

std::mutex mu;
std::condition_variable wake;
std::vector<std::unique_ptr<Device>> devices;
// Fixed, so a slot stays where it is while a read waits on it.
constexpr size_t slot_count = 32;
Slot slots[slot_count];
int enumeration_failure = -1;

Device* device_of(tolvex::test::hid_fake::DeviceId id) {
    if (id < 0 || static_cast<size_t>(id) >= devices.size())
        return nullptr;
    return devices[static_cast<size_t>(id)].get();
}

Slot* slot_of(Handle h) {
    if (h <= 0 || static_cast<size_t>(h) > slot_count)
        return nullptr;
    Slot* s = &slots[static_cast<size_t>(h - 1)];
    return s->device < 0 ? nullptr : s;
}

// ------------------------------------------------- the fake's backend ---

uint32_t load_hid_library() {
    return hid_os::all_entry_points;
}

bool device_path(uint32_t index, char* path, uint32_t capacity) {
    std::lock_guard<std::mutex> lock(mu);
    if (enumeration_failure >= 0 && index >= static_cast<uint32_t>(enumeration_failure))
        return false;
    uint32_t i = 0;
    for (const auto& d : devices) {
        if (!d->present)
            continue;
        if (i++ != index)
            continue;
        const std::string& p = d->config.path;
        if (p.size() + 1 > capacity)
            return false;
        std::memcpy(path, p.c_str(), p.size() + 1);
        return true;
    }
    return false;
}

bool identify(const char* path, hid_os::Identity* out) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& d : devices) {
        if (!d->present || path == nullptr || d->config.path != path)
            continue;
        if (d->config.attributes_fail)
            return false;
        hid_os::Identity id;
        id.vendor_id = d->config.vendor_id;
        id.product_id = d->config.product_id;
        std::snprintf(id.product, sizeof id.product, "%s", d->config.product.c_str());
        std::snprintf(id.serial_number, sizeof id.serial_number, "%s",
                      d->config.serial_number.c_str());
        *out = id;
        return true;
    }
    return false;
}

Status open(const char* path, Handle* out) {
    *out = invalid_handle;
    tolvex::test::hid_fake::Model* model = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        for (size_t i = 0; i < devices.size(); ++i) {
            Device& d = *devices[i];
            if (!d.present || d.config.path != path)
                continue;
            if (d.held || d.open_handle != invalid_handle)
                return status_failure(StatusCode::busy, "open: held by another opener");
            size_t s = 0;
            while (s < slot_count && slots[s].device >= 0)
                ++s;
            if (s == slot_count)
                return status_failure(StatusCode::no_resources, "open: no free handle");
            slots[s].device = static_cast<int>(i);
            slots[s].cancelled = false;
            *out = static_cast<Handle>(s + 1);
            d.open_handle = *out;
            ++d.opens;
            model = d.model;
            break;
        }
    }
    if (*out == invalid_handle)
        return status_failure(StatusCode::no_device, "open: no such device");
    if (model != nullptr)
        model->opened();
    return status_ok();
}

bool attributes(Handle h, uint16_t* vendor_id, uint16_t* product_id) {
    std::lock_guard<std::mutex> lock(mu);
    Slot* s = slot_of(h);
    if (s == nullptr)
        return false;
    const Device& d = *devices[static_cast<size_t>(s->device)];
    if (d.config.attributes_fail)
        return false;
    *vendor_id = d.config.vendor_id;
    *product_id = d.config.product_id;
    return true;
}

bool report_lengths(Handle h, ReportLengths* lengths) {
    std::lock_guard<std::mutex> lock(mu);
    Slot* s = slot_of(h);
    if (s == nullptr)
        return false;
    const Device& d = *devices[static_cast<size_t>(s->device)];
    if (d.config.lengths_fail)
        return false;
    *lengths = d.config.lengths;
    return true;
}

bool write_feature(Handle h, const uint8_t* report, uint32_t length) {
    tolvex::test::hid_fake::Model* model = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        Slot* s = slot_of(h);
        if (s == nullptr)
            return false;
        Device& d = *devices[static_cast<size_t>(s->device)];
        if (!d.present)
            return false;
        if (d.feature_count < tolvex::test::hid_fake::feature_log_size) {
            Report& logged = d.features[d.feature_count++];
            logged.length = length < tolvex::test::hid_fake::max_report
                                ? length
                                : tolvex::test::hid_fake::max_report;
            std::memcpy(logged.bytes, report, logged.length);
        }
        model = d.model;
    }
    return model == nullptr || model->feature_report(report, length);
}

ReadStatus read_input(Handle h, uint8_t* buf, uint32_t length, uint32_t timeout_ms,
                      uint32_t* bytes_read) {
    std::unique_lock<std::mutex> lock(mu);
    Slot* s = slot_of(h);
    if (s == nullptr)
        return ReadStatus::failed;
    Device& d = *devices[static_cast<size_t>(s->device)];
    // As on Windows, a buffer shorter than one report is refused.
    if (length < d.config.lengths.input || d.config.lengths.input == 0)
        return ReadStatus::failed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    d.last_read_timeout = timeout_ms;
    ++d.waiting;
    ReadStatus result = ReadStatus::timed_out;
    for (;;) {
        if (d.stalled) {
            // Sleeps without a wait on `wake`: a reader ended forcibly here
            // leaves no waiter behind in it.
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
            continue;
        }
        if (s->cancelled) {
            result = ReadStatus::failed;
            break;
        }
        if (!d.inputs.empty()) {
            const Report& r = d.inputs.front();
            std::memcpy(buf, r.bytes, r.length);
            *bytes_read = r.length;
            d.inputs.pop();
            result = ReadStatus::ok;
            wake.notify_all(); // room for a waiting push
            break;
        }
        if (!d.present) {
            result = ReadStatus::failed;
            break;
        }
        if (timeout_ms == wait_forever) {
            wake.wait(lock);
        } else if (wake.wait_until(lock, deadline) == std::cv_status::timeout) {
            // One last look: a report that came with the deadline counts.
            if (d.stalled || (!s->cancelled && !d.inputs.empty()))
                continue;
            break;
        }
    }
    --d.waiting;
    return result;
}

void cancel_reads(Handle h) {
    std::lock_guard<std::mutex> lock(mu);
    if (Slot* s = slot_of(h))
        s->cancelled = true;
    wake.notify_all();
}

void close(Handle h) {
    tolvex::test::hid_fake::Model* model = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        Slot* s = slot_of(h);
        if (s == nullptr)
            return;
        Device& d = *devices[static_cast<size_t>(s->device)];
        d.open_handle = invalid_handle;
        model = d.model;
        s->device = -1;
        s->cancelled = false;
    }
    if (model != nullptr)
        model->closed();
}

const hid_os::Backend fake_backend = {
    "fake",        load_hid_library, device_path,  open,  attributes, report_lengths,
    write_feature, read_input,       cancel_reads, close, identify,
};

} // namespace

namespace test::hid_fake {

void reset() {
    std::lock_guard<std::mutex> lock(mu);
    devices.clear();
    for (Slot& s : slots)
        s = Slot();
    enumeration_failure = -1;
    hid_os::use_backend(&fake_backend);
}

void uninstall() {
    hid_os::use_backend(nullptr);
}

const hid_os::Backend& backend() {
    return fake_backend;
}

DeviceId add_device(const FakeDevice& config) {
    std::lock_guard<std::mutex> lock(mu);
    devices.push_back(std::make_unique<Device>());
    devices.back()->config = config;
    return static_cast<DeviceId>(devices.size() - 1);
}

void set_held(DeviceId id, bool held) {
    std::lock_guard<std::mutex> lock(mu);
    if (Device* d = device_of(id))
        d->held = held;
}

void set_model(DeviceId id, Model* model) {
    std::lock_guard<std::mutex> lock(mu);
    if (Device* d = device_of(id))
        d->model = model;
}

void push_input(DeviceId id, const uint8_t* report, uint32_t length) {
    std::unique_lock<std::mutex> lock(mu);
    Device* d = device_of(id);
    // A full queue waits for the reader to make room, as a device waits for
    // the host to poll it; a queue nobody drains for a second drops the report.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (d != nullptr && d->present && d->inputs.full()) {
        if (wake.wait_until(lock, give_up) == std::cv_status::timeout)
            return;
        d = device_of(id);
    }
    if (d == nullptr || !d->present)
        return;
    Report& r = d->inputs.back_slot();
    const uint32_t size =
        d->config.lengths.input < max_report ? d->config.lengths.input : max_report;
    r.length = size;
    const uint32_t n = length < size ? length : size;
    std::memcpy(r.bytes, report, n);
    std::memset(r.bytes + n, 0, size - n);
    ++d->inputs.count;
    wake.notify_all();
}

void unplug(DeviceId id) {
    std::lock_guard<std::mutex> lock(mu);
    if (Device* d = device_of(id))
        d->present = false;
    wake.notify_all();
}

void stall_reads(DeviceId id, bool stalled) {
    std::lock_guard<std::mutex> lock(mu);
    if (Device* d = device_of(id))
        d->stalled = stalled;
    wake.notify_all();
}

void fail_enumeration_at(int index) {
    std::lock_guard<std::mutex> lock(mu);
    enumeration_failure = index;
}

bool is_open(DeviceId id) {
    std::lock_guard<std::mutex> lock(mu);
    Device* d = device_of(id);
    return d != nullptr && d->open_handle != hid_os::invalid_handle;
}

int open_count(DeviceId id) {
    std::lock_guard<std::mutex> lock(mu);
    Device* d = device_of(id);
    return d == nullptr ? 0 : d->opens;
}

int reads_waiting(DeviceId id) {
    std::lock_guard<std::mutex> lock(mu);
    Device* d = device_of(id);
    return d == nullptr ? 0 : d->waiting;
}

uint32_t last_read_timeout(DeviceId id) {
    std::lock_guard<std::mutex> lock(mu);
    Device* d = device_of(id);
    return d == nullptr ? 0 : d->last_read_timeout;
}

size_t queued_inputs(DeviceId id) {
    std::lock_guard<std::mutex> lock(mu);
    Device* d = device_of(id);
    return d == nullptr ? 0 : d->inputs.count;
}

std::vector<std::vector<uint8_t>> feature_reports(DeviceId id) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::vector<uint8_t>> log;
    if (Device* d = device_of(id)) {
        for (size_t i = 0; i < d->feature_count; ++i)
            log.emplace_back(d->features[i].bytes, d->features[i].bytes + d->features[i].length);
    }
    return log;
}

void clear_feature_reports(DeviceId id) {
    std::lock_guard<std::mutex> lock(mu);
    if (Device* d = device_of(id)) {
        // Wiped: a write's reports hold the tracks.
        for (size_t i = 0; i < d->feature_count; ++i)
            std::memset(d->features[i].bytes, 0, d->features[i].length);
        d->feature_count = 0;
    }
}

int open_handles() {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const Slot& s : slots)
        n += s.device >= 0 ? 1 : 0;
    return n;
}

} // namespace test::hid_fake

} // namespace tolvex
