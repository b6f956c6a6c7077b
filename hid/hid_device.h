// CHIDDevice: access to one device of the USB HID class. It walks the
// present HID devices, opens the one with wanted vendor and product ids,
// learns its input report length, sends feature reports and reads input reports
// with a time-out. It knows nothing of the card reader's protocol. Portable:
// the platform's part sits behind hid_os.h.
//
// Threads: one thread opens, closes and writes feature reports while another
// reads input reports, and either may close. Close on one thread while the
// other waits in ReadInputReport ends that read promptly (it gives
// io_failed, or not_open when it had not yet begun) and releases the platform handle only after no
// read or write uses it any more. Open and SetReadTimeout are not meant to run
// while another thread uses the object.
#pragma once

#include <atomic>
#include <cstdint>

#include "hid/hid_os.h"

namespace tolvex {

class CHIDDevice {
  public:
    // What the operations that can fail give; the numbers are the class's
    // own since its first form (6 is not used).
    enum Result : uint8_t {
        ok = 0,
        no_such_device = 1,
        not_open = 2,
        already_open = 3,
        timed_out = 4,
        io_failed = 5,
        bad_handle = 7,
    };

    static constexpr uint32_t infinite = 0xFFFFFFFFu;
    // The walks look at interfaces 0 to max_interfaces - 1 and hold a path
    // in a buffer of path_size bytes (at most 259 characters and the NUL).
    static constexpr uint32_t max_interfaces = 64;
    static constexpr uint32_t path_size = 260;

    // Read time-out INFINITE, closed. Binds nothing: the platform's HID
    // library is bound on first use (see hid_os::LoadHidLibrary), so nothing
    // runs under the loader's lock when the library is loaded.
    CHIDDevice();
    virtual ~CHIDDevice(); // closes the device if open

    CHIDDevice(const CHIDDevice&) = delete;
    CHIDDevice& operator=(const CHIDDevice&) = delete;

    // Handle -1, open flag 0, the input report length 0; the time-out stays.
    void Reset();

    // 1 with the path of HID interface `index` in `path` (path_size bytes);
    // 0 when the index gives none: index 64 or more, the end of the list, any
    // enumeration failure, or a path of more than 259 characters (the walk
    // ends there, as at the end of the list).
    int GetDevicePath(uint32_t index, char* path);
    // An open handle of the device at `path` when its ids match, else -1
    // with nothing left open. A device another opener holds gives -1.
    hid_os::Handle OpenIfMatching(const char* path, uint16_t vendor_id, uint16_t product_id);
    // Opens the one device at `path` when its ids match: ok, no_such_device
    // (no such device, other ids, or held by another opener; nothing stays
    // open; see LastOpenFailure) or already_open (nothing changes). The
    // input report length as Open.
    Result OpenPath(const char* path, uint16_t vendor_id, uint16_t product_id);
    // The matching devices that could be opened, walking to the end.
    uint32_t CountDevices(uint16_t vendor_id, uint16_t product_id);
    // Keeps the n-th (from 0) matching device open and closes every other
    // one the walk opens; the walk runs to the end. ok, no_such_device
    // (fewer matching devices than n + 1; nothing stays open) or
    // already_open (nothing changes). The input report length stays 0 when it
    // cannot be read.
    Result Open(int32_t n, uint16_t vendor_id, uint16_t product_id);
    // 1 when open with a usable handle. An open flag with an unusable handle
    // is reset here and gives 0.
    int IsOpen();
    // ok (closed), not_open (was not open), bad_handle (flag set but handle
    // unusable; reset all the same).
    Result Close();
    // One feature report, byte 0 the report ID: ok, not_open, io_failed.
    Result WriteFeatureReport(const uint8_t* report, uint32_t length);
    // Clears buffer[0 .. buffer_length) first, always. Then reads
    // input length x `reports` bytes (never more than buffer_length) within
    // the read time-out: ok with *bytes_read set, not_open, timed_out or
    // io_failed. *bytes_read changes only on ok. A null buffer clears
    // nothing and gives io_failed when open, not_open when not.
    Result ReadInputReport(uint8_t* buffer, uint32_t buffer_length, uint16_t reports,
                           uint32_t* bytes_read);
    // The input report's length, what a read asks for per report; 0 while
    // closed or when it could not be read.
    uint16_t GetInputReportLength() const;
    // The time-out of each read; the writes of feature reports take none.
    void SetReadTimeout(uint32_t read_ms);
    // After the reading thread was ended forcibly: a read it was inside
    // will never leave, so it no longer holds Close back.
    void ForgetReads();
    // Why the last device that the last CountDevices or Open walk could not
    // open failed (the operating system's error and the step); ok when
    // every device of the walk opened. Host's thread only, like Open.
    const Status& LastOpenFailure() const;

  private:
    static bool usable(hid_os::Handle h) { return h != -1 && h != 0; }
    // Takes `h` as the open device and learns its input report length.
    void Adopt(hid_os::Handle h);

    std::atomic<hid_os::Handle> handle_;
    std::atomic<int32_t> open_;
    std::atomic<uint32_t> read_timeout_;
    std::atomic<uint16_t> input_length_;
    // Writes, and reads, that have passed their open check and may use the
    // handle. Close releases the handle only once both are back at 0.
    std::atomic<int32_t> users_;
    std::atomic<int32_t> reads_;
    Status last_open_failure_; // host's thread only
};

} // namespace tolvex
