// The fake HID access for tests (see hid_os_fake.h).
#include "hid/hid_os_fake.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvex {

namespace {

struct Device {
    hid_os_fake::FakeDevice config;
    bool present = true;
    bool held = false;
    bool stalled = false;
    hid_os::Handle open_handle = hid_os::invalid_handle;
    int opens = 0;
    int waiting = 0;
    hid_os_fake::Model* model = nullptr;
    std::deque<std::vector<uint8_t>> inputs;
    std::vector<std::vector<uint8_t>> features;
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

Device* device_of(hid_os_fake::DeviceId id) {
    if (id < 0 || static_cast<size_t>(id) >= devices.size())
        return nullptr;
    return devices[static_cast<size_t>(id)].get();
}

Slot* slot_of(hid_os::Handle h) {
    if (h <= 0 || static_cast<size_t>(h) > slot_count)
        return nullptr;
    Slot* s = &slots[static_cast<size_t>(h - 1)];
    return s->device < 0 ? nullptr : s;
}

} // namespace

namespace hid_os_fake {

void reset() {
    std::lock_guard<std::mutex> lock(mu);
    devices.clear();
    for (Slot& s : slots)
        s = Slot();
    enumeration_failure = -1;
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
    std::lock_guard<std::mutex> lock(mu);
    Device* d = device_of(id);
    if (d == nullptr || !d->present)
        return;
    std::vector<uint8_t> r(d->config.lengths.input, 0);
    std::memcpy(r.data(), report, length < r.size() ? length : r.size());
    d->inputs.push_back(std::move(r));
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

size_t queued_inputs(DeviceId id) {
    std::lock_guard<std::mutex> lock(mu);
    Device* d = device_of(id);
    return d == nullptr ? 0 : d->inputs.size();
}

std::vector<std::vector<uint8_t>> feature_reports(DeviceId id) {
    std::lock_guard<std::mutex> lock(mu);
    Device* d = device_of(id);
    return d == nullptr ? std::vector<std::vector<uint8_t>>() : d->features;
}

void clear_feature_reports(DeviceId id) {
    std::lock_guard<std::mutex> lock(mu);
    if (Device* d = device_of(id))
        d->features.clear();
}

int open_handles() {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const Slot& s : slots)
        n += s.device >= 0 ? 1 : 0;
    return n;
}

} // namespace hid_os_fake

namespace hid_os {

uint32_t LoadHidLibrary() {
    return all_entry_points;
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

Handle open(const char* path) {
    hid_os_fake::Model* model = nullptr;
    Handle h = invalid_handle;
    {
        std::lock_guard<std::mutex> lock(mu);
        for (size_t i = 0; i < devices.size(); ++i) {
            Device& d = *devices[i];
            if (!d.present || d.config.path != path)
                continue;
            if (d.held || d.open_handle != invalid_handle)
                return invalid_handle;
            size_t s = 0;
            while (s < slot_count && slots[s].device >= 0)
                ++s;
            if (s == slot_count)
                return invalid_handle;
            slots[s].device = static_cast<int>(i);
            slots[s].cancelled = false;
            h = static_cast<Handle>(s + 1);
            d.open_handle = h;
            ++d.opens;
            model = d.model;
            break;
        }
    }
    if (model != nullptr)
        model->opened();
    return h;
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
    hid_os_fake::Model* model = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu);
        Slot* s = slot_of(h);
        if (s == nullptr)
            return false;
        Device& d = *devices[static_cast<size_t>(s->device)];
        if (!d.present)
            return false;
        d.features.emplace_back(report, report + length);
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
            const std::vector<uint8_t>& r = d.inputs.front();
            std::memcpy(buf, r.data(), r.size());
            *bytes_read = static_cast<uint32_t>(r.size());
            d.inputs.pop_front();
            result = ReadStatus::ok;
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
    hid_os_fake::Model* model = nullptr;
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

} // namespace hid_os

} // namespace tolvex
