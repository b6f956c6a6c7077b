// The Win32 HID backend with no card reader present (as under Wine, whose
// own virtual mouse and keyboard are the only HID devices): HID.DLL is bound
// on first use and not before, every entry point binds, other devices are
// skipped by the id filter, and the library's HID link fails cleanly.
#include <gtest/gtest.h>
#include <windows.h>

#include "hid/hid_device.h"
#include "hid/hid_link.h"
#include "hid/hid_os.h"
#include "tolvex.h"

namespace tolvex {
namespace {

// The default link's HID side, whose device these tests look at.
HidLink& hl() {
    return default_hid_link();
}

// Runs first (GoogleTest keeps the order of a file unless shuffled): the
// library's static objects have been constructed by now, yet nothing has loaded
// HID.DLL, because binding it from load-time initialization would run
// LoadLibraryA under the loader's lock.
TEST(Win32Hid, HidDllIsNotLoadedBeforeFirstUse) {
    EXPECT_EQ(GetModuleHandleA("hid.dll"), nullptr);
    EXPECT_EQ(hid_os::LoadHidLibrary(), hid_os::all_entry_points);
    EXPECT_NE(GetModuleHandleA("hid.dll"), nullptr);
    EXPECT_EQ(hid_os::LoadHidLibrary(), hid_os::all_entry_points) << "bound once, same answer";
}

TEST(Win32Hid, PresentDevicesOfOtherIdsAreSkipped) {
    char path[CHIDDevice::path_size];
    uint32_t present = 0;
    while (hl().device.GetDevicePath(present, path) == 1)
        ++present;
    EXPECT_EQ(hl().device.CountDevices(0x0801, 0x0003), 0u);
    EXPECT_EQ(hl().device.Open(0, 0x0801, 0x0003), CHIDDevice::no_such_device);
    EXPECT_EQ(hl().device.IsOpen(), 0);
    if (present == 0)
        GTEST_SKIP() << "no HID device is present to be skipped";
    // The filter, not the enumeration, is what kept them out: a device of
    // whatever ids the first one has is counted under its own ids.
    const hid_os::Handle h = hid_os::open(path);
    if (h == hid_os::invalid_handle)
        GTEST_SKIP() << "the last present device cannot be opened here";
    uint16_t vendor = 0, product = 0;
    const bool have_ids = hid_os::attributes(h, &vendor, &product);
    hid_os::close(h);
    ASSERT_TRUE(have_ids);
    EXPECT_FALSE(vendor == 0x0801 && product == 0x0003);
    EXPECT_GE(hl().device.CountDevices(vendor, product), 1u);
}

TEST(Win32Hid, HidLinkWithNoReaderFailsCleanly) {
    EXPECT_EQ(MSR_InitComm("HID", 0), 0);
    EXPECT_EQ(MSR_Reset(), MSR_ERR_SEND);
    EXPECT_EQ(MSR_CommTest(), MSR_ERR_SEND);
    MSR_ExitComm();
    MSR_ExitComm();
    EXPECT_EQ(MSR_InitComm("HID-anything", 9600), 0);
    EXPECT_EQ(MSR_All_LED_On(), MSR_ERR_SEND);
    MSR_ExitComm();
}

TEST(Win32Hid, ReadWithNoDeviceIsRefused) {
    uint8_t buf[65];
    uint32_t got = 5;
    EXPECT_EQ(hl().device.ReadInputReport(buf, sizeof buf, 1, &got), CHIDDevice::not_open);
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(hid_os::open("\\\\?\\no-such-hid-device"), hid_os::invalid_handle);
}

} // namespace
} // namespace tolvex
