// A programmable stand-in for the platform's HID access (hid_os.h), for
// tests. It is a backend table of its own (hid_os::Backend): reset()
// installs it in place of the platform's HID access at run time, and
// uninstall() puts the platform's back.
//
// It holds a list of devices in enumeration order. Each has a path, vendor
// and product ids and report lengths; it can be held by another opener,
// unplugged, and given a Model: the device behind the reports. The library's
// feature reports go to the model (and into a log); input reports come from a
// queue that tests or the model fill with push_input. Reads honour their
// time-out and cancel_reads exactly as the platforms promise, so threaded
// code above the seam behaves as it does on a real device.
//
// Everything here is thread-safe. Model callbacks run on the thread that
// caused them, with no lock of the fake held, so a model may call push_input
// (or anything else here) from inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hid/hid_os.h"

namespace tolvex::test::hid_fake {

// The device behind a fake device's reports.
class Model {
  public:
    virtual ~Model() = default;
    // A feature report the library wrote; byte 0 is the report ID (0 for the
    // card reader), `length` its size (65 for the card reader). false makes
    // the write fail.
    virtual bool feature_report(const uint8_t* report, uint32_t length) = 0;
    // The library opened or closed the device.
    virtual void opened() {}
    virtual void closed() {}
};

struct FakeDevice {
    std::string path = "fake-hid";
    uint16_t vendor_id = 0x0801;
    uint16_t product_id = 0x0003;
    hid_os::ReportLengths lengths = {65, 0, 65};
    std::string product; // what identify() reports
    std::string serial_number;
    bool attributes_fail = false; // the ids cannot be read
    bool lengths_fail = false;    // the report lengths cannot be read
};

using DeviceId = int;

// The longest report the fake keeps (input or feature), and how many
// feature reports its log keeps after a clear (later ones are not logged).
// Input reports wait in a queue of 64; a push into a full queue waits for a
// read to make room (and drops the report after a second without one).
constexpr uint32_t max_report = 256;
constexpr size_t feature_log_size = 64;

// Installs the fake as the HID access in use, removes every device and
// clears every log, fault and count. Call it only while nothing is open or
// reading (between tests, after the link is down).
void reset();
// Puts the platform's HID access back.
void uninstall();
// The fake's table, for a test that installs it itself.
const hid_os::Backend& backend();

// Adds a present device at the end of the enumeration order. A device
// plugged in again after unplug() is a new device: add it again.
DeviceId add_device(const FakeDevice& config);

// Another opener holds the device: opens fail while `held` is true.
void set_held(DeviceId id, bool held);

// The device behind the reports; nullptr (the default) accepts every feature
// report. The model must outlive its use; set nullptr before destroying it.
void set_model(DeviceId id, Model* model);

// Queues one input report, Windows layout (byte 0 the report ID), and wakes
// a waiting read. A report shorter than the input report length is padded
// with zeros, a longer one cut. Ignored for an unplugged device.
void push_input(DeviceId id, const uint8_t* report, uint32_t length);

// The device goes away: it leaves the enumeration, feature writes fail, and
// reads fail (promptly, also one that is waiting) once the reports queued
// before the unplug have been read.
void unplug(DeviceId id);

// A read on the device that waits stays in its wait, deaf to its time-out
// and to cancel_reads, while `stalled` is true: a driver whose read never
// ends.
void stall_reads(DeviceId id, bool stalled);

// The enumeration fails at `index` (device_path gives false there), as if
// the platform's enumeration broke; a walk ends there. -1 (the default)
// turns it off.
void fail_enumeration_at(int index);

// What the tests observe.
bool is_open(DeviceId id);      // opened by the library now
int open_count(DeviceId id);    // successful opens so far
int reads_waiting(DeviceId id); // read_input calls now inside a wait
// The time-out the last read_input on the device asked for (0 before any).
uint32_t last_read_timeout(DeviceId id);
size_t queued_inputs(DeviceId id);                              // input reports not yet read
std::vector<std::vector<uint8_t>> feature_reports(DeviceId id); // in order
void clear_feature_reports(DeviceId id);
int open_handles(); // handles the library holds on any fake device

} // namespace tolvex::test::hid_fake
