#include "hid/hid_device.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace tolvex {

namespace {

// How long Close waits for a cancelled read to leave the handle. Reads end
// within milliseconds of the cancel on every platform; should one never end,
// the handle is left unreleased rather than pulled from under it.
constexpr auto drain_limit = std::chrono::seconds(2);

} // namespace

CHIDDevice::CHIDDevice()
    : handle_(hid_os::invalid_handle), open_(0), read_timeout_(infinite), input_length_(0),
      users_(0), reads_(0) {}

CHIDDevice::~CHIDDevice() {
    Close();
}

void CHIDDevice::Reset() {
    open_.store(0);
    handle_.store(hid_os::invalid_handle);
    input_length_.store(0);
}

int CHIDDevice::GetDevicePath(uint32_t index, char* path) {
    if (index >= max_interfaces || path == nullptr)
        return 0;
    return hid_os::backend().device_path(index, path, path_size) ? 1 : 0;
}

hid_os::Handle CHIDDevice::OpenIfMatching(const char* path, uint16_t vendor_id,
                                          uint16_t product_id) {
    if (path == nullptr)
        return hid_os::invalid_handle;
    const hid_os::Backend& os = hid_os::backend();
    hid_os::Handle h = hid_os::invalid_handle;
    const Status opened = os.open(path, &h);
    if (!opened.ok() || !usable(h)) {
        last_open_failure_ = opened.ok() ? status_failure(StatusCode::io_failed, "open") : opened;
        return hid_os::invalid_handle;
    }
    uint16_t vendor = 0, product = 0;
    if (!os.attributes(h, &vendor, &product) || vendor != vendor_id || product != product_id) {
        os.close(h);
        return hid_os::invalid_handle;
    }
    return h;
}

uint32_t CHIDDevice::CountDevices(uint16_t vendor_id, uint16_t product_id) {
    char path[path_size];
    uint32_t count = 0;
    last_open_failure_ = status_ok();
    for (uint32_t i = 0; GetDevicePath(i, path) == 1; ++i) {
        const hid_os::Handle h = OpenIfMatching(path, vendor_id, product_id);
        if (usable(h)) {
            ++count;
            hid_os::backend().close(h);
        }
    }
    return count;
}

CHIDDevice::Result CHIDDevice::Open(int32_t n, uint16_t vendor_id, uint16_t product_id) {
    if (open_.load() != 0)
        return already_open;
    const hid_os::Backend& os = hid_os::backend();
    char path[path_size];
    int32_t matched = 0;
    hid_os::Handle kept = hid_os::invalid_handle;
    last_open_failure_ = status_ok();
    for (uint32_t i = 0; GetDevicePath(i, path) == 1; ++i) {
        const hid_os::Handle h = OpenIfMatching(path, vendor_id, product_id);
        if (!usable(h))
            continue;
        if (matched++ == n && !usable(kept))
            kept = h;
        else
            os.close(h);
    }
    if (!usable(kept))
        return no_such_device;
    Adopt(kept);
    return ok;
}

CHIDDevice::Result CHIDDevice::OpenPath(const char* path, uint16_t vendor_id, uint16_t product_id) {
    if (open_.load() != 0)
        return already_open;
    last_open_failure_ = status_ok();
    const hid_os::Handle h = OpenIfMatching(path, vendor_id, product_id);
    if (!usable(h))
        return no_such_device;
    Adopt(h);
    return ok;
}

void CHIDDevice::Adopt(hid_os::Handle h) {
    hid_os::ReportLengths lengths = {0, 0, 0};
    if (!hid_os::backend().report_lengths(h, &lengths))
        lengths = {0, 0, 0};
    handle_.store(h);
    input_length_.store(lengths.input);
    open_.store(1);
}

int CHIDDevice::IsOpen() {
    if (open_.load() == 0)
        return 0;
    if (!usable(handle_.load())) {
        Reset();
        return 0;
    }
    return 1;
}

CHIDDevice::Result CHIDDevice::Close() {
    int32_t was_open = 1;
    // Only one Close wins; a second one, on any thread, finds the flag clear.
    if (!open_.compare_exchange_strong(was_open, 0))
        return not_open;
    const hid_os::Handle h = handle_.exchange(hid_os::invalid_handle);
    Result result = bad_handle;
    if (usable(h)) {
        // Ends a read that waits on the handle and makes one that is about to
        // start fail at once; then wait until no read or write uses it.
        const hid_os::Backend& os = hid_os::backend();
        os.cancel_reads(h);
        // One look at 0 suffices: a read or write that announces itself
        // later finds the open flag clear and leaves the handle alone. (A
        // second look could catch such a latecomer and leak the handle.)
        const auto deadline = std::chrono::steady_clock::now() + drain_limit;
        bool drained = false;
        while (!(drained = users_.load() == 0 && reads_.load() == 0) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        if (drained)
            os.close(h);
        result = ok;
    }
    Reset();
    return result;
}

CHIDDevice::Result CHIDDevice::WriteFeatureReport(const uint8_t* report, uint32_t length) {
    users_.fetch_add(1);
    Result result = not_open;
    const hid_os::Handle h = handle_.load();
    if (open_.load() != 0) {
        result = io_failed;
        if (report != nullptr && usable(h) && hid_os::backend().write_feature(h, report, length))
            result = ok;
    }
    users_.fetch_sub(1);
    return result;
}

CHIDDevice::Result CHIDDevice::ReadInputReport(uint8_t* buffer, uint32_t buffer_length,
                                               uint16_t reports, uint32_t* bytes_read) {
    if (buffer != nullptr)
        std::memset(buffer, 0, buffer_length);
    // Announce the read before looking at the handle: a Close that has not
    // yet seen this count has not yet released the handle either.
    reads_.fetch_add(1);
    Result result = not_open;
    const hid_os::Handle h = handle_.load();
    if (open_.load() != 0 && usable(h)) {
        result = io_failed;
        const uint32_t wanted = static_cast<uint32_t>(input_length_.load()) * reports;
        const uint32_t length = wanted < buffer_length ? wanted : buffer_length;
        uint32_t n = 0;
        if (buffer != nullptr) {
            switch (hid_os::backend().read_input(h, buffer, length, read_timeout_.load(), &n)) {
            case hid_os::ReadStatus::ok:
                result = ok;
                break;
            case hid_os::ReadStatus::timed_out:
                result = timed_out;
                break;
            case hid_os::ReadStatus::failed:
                break;
            }
        }
        if (result == ok && bytes_read != nullptr)
            *bytes_read = n;
    }
    reads_.fetch_sub(1);
    return result;
}

uint16_t CHIDDevice::GetInputReportLength() const {
    return input_length_.load();
}
void CHIDDevice::SetReadTimeout(uint32_t read_ms) {
    read_timeout_.store(read_ms);
}

const Status& CHIDDevice::LastOpenFailure() const {
    return last_open_failure_;
}

void CHIDDevice::ForgetReads() {
    reads_.store(0);
}

} // namespace tolvex
