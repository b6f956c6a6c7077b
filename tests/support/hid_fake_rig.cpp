// The in-process rig: the emulated reader behind the fake of the library's
// HID seam. Feature reports the library writes go through the device-side
// framing into the model; the model's replies come back as input reports,
// each after the delay the model asks for, pushed by a pump thread as a
// device would send them on its own. The device's code may allocate (the
// model builds its replies in vectors); in_device() marks it, and the fake
// HID access itself allocates nothing.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "emu/hid_framing.h"
#include "tests/support/hid_os_fake.h"
#include "tests/support/hid_rig.h"

namespace tolvex::test {
namespace {

thread_local int device_depth = 0;

// Marks the device's code on this thread while it lives.
struct DeviceScope {
    DeviceScope() { ++device_depth; }
    ~DeviceScope() { --device_depth; }
    DeviceScope(const DeviceScope&) = delete;
    DeviceScope& operator=(const DeviceScope&) = delete;
};

std::uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

class FakeRig final : public HidRig, private tolvex::test::hid_fake::Model {
  public:
    FakeRig() : framing_(device_) {
        tolvex::test::hid_fake::reset();
        plug_in();
        pump_ = std::thread([this] { pump(); });
    }
    ~FakeRig() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        pump_.join();
        tolvex::test::hid_fake::set_model(id_, nullptr);
    }

    void with_device(const std::function<void(emu::Device&)>& f) override {
        const DeviceScope device;
        std::lock_guard<std::mutex> lock(mutex_);
        f(device_);
        collect_locked();
    }

    bool unplug() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!plugged_)
            return false;
        unplug_locked();
        return true;
    }

    bool replug() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (plugged_)
            return false;
        plug_in();
        return true;
    }

    bool host_holds_device() override { return tolvex::test::hid_fake::open_handles() > 0; }

    // Every replug adds a device to the fake, which keeps them all (with
    // their report queues); ASan's leak check covers the library here.
    bool memory_flat_over_replugs() override { return false; }

    bool unplug_after_first_report() override {
        std::lock_guard<std::mutex> lock(mutex_);
        cut_reply_ = plugged_;
        return plugged_;
    }

    bool wait_unplugged(int limit_ms) override {
        std::unique_lock<std::mutex> lock(mutex_);
        return unplugged_.wait_for(lock, std::chrono::milliseconds(limit_ms),
                                   [this] { return !plugged_; });
    }

  private:
    void unplug_locked() {
        tolvex::test::hid_fake::unplug(id_);
        tolvex::test::hid_fake::set_model(id_, nullptr);
        plugged_ = false;
        cut_reply_ = false;
        schedule_.clear();
        unplugged_.notify_all();
    }

    void plug_in() {
        tolvex::test::hid_fake::FakeDevice device;
        device.path = "fake-reader";
        device.serial_number = "EMU0001"; // the reader's stable id: "hid-sn:EMU0001"
        device.lengths = {static_cast<std::uint16_t>(emu::kHidFeatureReportLength),
                          static_cast<std::uint16_t>(emu::kHidFeatureReportLength),
                          static_cast<std::uint16_t>(emu::kHidFeatureReportLength)};
        id_ = tolvex::test::hid_fake::add_device(device);
        tolvex::test::hid_fake::set_model(id_, this);
        plugged_ = true;
    }

    // On the library's thread, inside its feature write.
    bool feature_report(const std::uint8_t* report, std::uint32_t length) override {
        const DeviceScope device;
        std::lock_guard<std::mutex> lock(mutex_);
        const bool taken = framing_.set_feature(report, length);
        collect_locked();
        return taken;
    }

    void collect_locked() {
        if (plugged_) {
            const bool was_empty = schedule_.empty();
            schedule_.collect(framing_, now_ms());
            // A reply of more than one report to cut after its first.
            if (cut_reply_ && was_empty && schedule_.size() > 1)
                cut_after_ = 1;
            wake_.notify_all();
        } else {
            emu::ReplyReports dropped;
            while (framing_.take_reply(dropped)) {
            }
        }
    }

    // Everything on this thread is the device's, except the fake HID
    // access it pushes the reports through.
    void pump() {
        const DeviceScope device;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!quit_) {
            emu::InputReport report;
            while (schedule_.pop_due(now_ms(), report)) {
                // The host's HID stack puts the report ID (none: 0) in front.
                std::uint8_t windows_layout[emu::kHidFeatureReportLength] = {0};
                std::memcpy(windows_layout + 1, report.data(), report.size());
                --device_depth;
                tolvex::test::hid_fake::push_input(id_, windows_layout, sizeof windows_layout);
                ++device_depth;
                if (cut_after_ > 0 && --cut_after_ == 0) {
                    unplug_locked();
                    break;
                }
            }
            const std::int64_t wait = schedule_.wait_ms(now_ms());
            if (wait < 0)
                wake_.wait(lock);
            else
                wake_.wait_for(lock, std::chrono::milliseconds(wait));
        }
    }

    emu::Device device_;
    emu::HidFraming framing_;
    emu::ReplySchedule schedule_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable unplugged_;
    std::thread pump_;
    bool quit_ = false;
    bool plugged_ = false;
    bool cut_reply_ = false; // unplug_after_first_report is armed
    int cut_after_ = 0;      // reports to push before that unplug
    tolvex::test::hid_fake::DeviceId id_ = -1;
};

} // namespace

HidRig& rig() {
    static FakeRig the_rig;
    return the_rig;
}

bool in_device() {
    return device_depth > 0;
}

} // namespace tolvex::test
