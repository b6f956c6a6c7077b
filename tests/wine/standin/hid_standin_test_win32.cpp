// The library's Win32 HID path under Wine, against the device emulator: the
// stand-in hid.dll and setupapi.dll in this program's directory (loaded in
// place of Wine's own through WINEDLLOVERRIDES=hid,setupapi=n,b) present the
// emulator as the one HID interface, so enumeration, CreateFileA, feature
// writes, overlapped reads and CancelIo are the real calls of the backend.
#include "tests/wine/standin/standin_device.h"
#include "tolvex.h"

#define _SETUPAPI_ // declarations only: the functions are bound at run time
#include <windows.h>

#include <setupapi.h>

extern "C" {
#include <hidsdi.h>
}

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace tolvex::test::standin;

template <typename Function> Function bind(HMODULE module, const char* name) {
    FARPROC address = module != nullptr ? GetProcAddress(module, name) : nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}
#define BIND(module, name) bind<decltype(&::name)>(module, #name)

// tolvex.dll, loaded as a host loads it.
struct Library {
    HMODULE module = LoadLibraryA("tolvex.dll");
    decltype(&::MSR_InitComm) InitComm = BIND(module, MSR_InitComm);
    decltype(&::MSR_ExitComm) ExitComm = BIND(module, MSR_ExitComm);
    decltype(&::MSR_CommTest) CommTest = BIND(module, MSR_CommTest);
    decltype(&::MSR_Get_Firmware_Version) Firmware = BIND(module, MSR_Get_Firmware_Version);
    decltype(&::MSR_Read) Read = BIND(module, MSR_Read);
    decltype(&::MSR_Raw_Read) RawRead = BIND(module, MSR_Raw_Read);
    decltype(&::MSR_Write) Write = BIND(module, MSR_Write);
    decltype(&::MSR_Get_Read_Data) ReadData = BIND(module, MSR_Get_Read_Data);
    decltype(&::MSR_Get_RawRead_Data) RawReadData = BIND(module, MSR_Get_RawRead_Data);
    decltype(&::MSR_Get_Write_Erase_Status) WriteStatus = BIND(module, MSR_Get_Write_Erase_Status);
    decltype(&::MSR_DecodeTrack) Decode = BIND(module, MSR_DecodeTrack);
    decltype(&::tolvex_list_devices) List = BIND(module, tolvex_list_devices);
    decltype(&::tolvex_open_hid) OpenHid = BIND(module, tolvex_open_hid);
    decltype(&::tolvex_last_open_error) OpenError = BIND(module, tolvex_last_open_error);

    bool complete() const {
        return InitComm && ExitComm && CommTest && Firmware && Read && RawRead && Write &&
               ReadData && RawReadData && WriteStatus && Decode && List && OpenHid && OpenError;
    }
};

Library& library() {
    static Library instance;
    return instance;
}

// The stand-ins, reached the way the library reaches them.
struct Standins {
    HMODULE setupapi = LoadLibraryA("setupapi.dll");
    HMODULE hid = LoadLibraryA("HID.DLL");
    decltype(&::SetupDiGetClassDevsA) GetClassDevs = BIND(setupapi, SetupDiGetClassDevsA);
    decltype(&::SetupDiEnumDeviceInterfaces) EnumInterfaces =
        BIND(setupapi, SetupDiEnumDeviceInterfaces);
    decltype(&::SetupDiGetDeviceInterfaceDetailA) GetDetail =
        BIND(setupapi, SetupDiGetDeviceInterfaceDetailA);
    decltype(&::SetupDiDestroyDeviceInfoList) DestroyList =
        BIND(setupapi, SetupDiDestroyDeviceInfoList);
    decltype(&::HidD_GetHidGuid) GetHidGuid = BIND(hid, HidD_GetHidGuid);
    decltype(&::HidD_GetAttributes) GetAttributes = BIND(hid, HidD_GetAttributes);
    decltype(&::HidD_GetPreparsedData) GetPreparsed = BIND(hid, HidD_GetPreparsedData);
    decltype(&::HidD_FreePreparsedData) FreePreparsed = BIND(hid, HidD_FreePreparsedData);
    decltype(&::HidP_GetCaps) GetCaps = BIND(hid, HidP_GetCaps);
    decltype(&::HidD_SetFeature) SetFeature = BIND(hid, HidD_SetFeature);

    bool complete() const {
        return GetClassDevs && EnumInterfaces && GetDetail && DestroyList && GetHidGuid &&
               GetAttributes && GetPreparsed && FreePreparsed && GetCaps && SetFeature;
    }
};

Standins& standins() {
    static Standins instance;
    return instance;
}

const DeviceNames& names() {
    static const DeviceNames instance = device_names(GetCurrentProcessId());
    return instance;
}

// One line to the emulator's control pipe; its answer.
std::string control(const char* line) {
    char answer[control_message_max + 1] = {};
    DWORD length = 0;
    if (!CallNamedPipeA(names().control_pipe, const_cast<char*>(line),
                        static_cast<DWORD>(std::strlen(line)), answer, control_message_max, &length,
                        2000))
        return "error: control pipe, error " + std::to_string(GetLastError());
    return std::string(answer, length);
}

#define EXPECT_CONTROL(line) EXPECT_EQ("ok", control(line)) << (line)

std::string hex(const BYTE* bytes, size_t count) {
    std::string text;
    char digits[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02X ", bytes[i]);
        text += digits;
    }
    return text;
}

std::string directory_of(HMODULE module) {
    char path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    std::string text(path, length);
    return text.substr(0, text.find_last_of("\\/") + 1);
}

// Polls a result function the way a host does, until it gives something
// other than "no reply yet" or the bound passes.
template <typename Poll> int poll_result(Poll poll, DWORD bound_ms = 5000) {
    DWORD start = GetTickCount();
    int result = poll();
    while (result == MSR_NO_REPLY_YET && GetTickCount() - start < bound_ms) {
        Sleep(5);
        result = poll();
    }
    return result;
}

// Waits, loosely bounded, until `done` holds.
template <typename Condition> bool eventually(Condition done, DWORD bound_ms = 2000) {
    DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > bound_ms)
            return false;
        Sleep(5);
    }
    return true;
}

// ------------------------------------------------------------ the stand-ins

// Wine keeps its own DLLs unless the override and the stand-ins' place are
// right; a stand-in lacks functions that Wine's own DLL has.
TEST(StandinDlls, AreTheOnesLoadedBesideTheProgram) {
    ASSERT_NE(nullptr, library().module) << "tolvex.dll, error " << GetLastError();
    ASSERT_TRUE(library().complete());
    std::string here = directory_of(nullptr);

    HMODULE setupapi = GetModuleHandleA("setupapi.dll");
    ASSERT_NE(nullptr, setupapi) << "tolvex.dll imports setupapi.dll";
    EXPECT_EQ(here, directory_of(setupapi));
    EXPECT_EQ(nullptr, GetProcAddress(setupapi, "SetupDiGetClassDevsW"))
        << "Wine's own setupapi.dll is loaded: WINEDLLOVERRIDES=hid,setupapi=n,b is missing";

    // The library binds HID.DLL when the HID link first needs it.
    library().InitComm("HID", 0);
    library().ExitComm();
    HMODULE hid = GetModuleHandleA("hid.dll");
    ASSERT_NE(nullptr, hid) << "the library never loaded HID.DLL";
    EXPECT_EQ(here, directory_of(hid));
    EXPECT_EQ(nullptr, GetProcAddress(hid, "HidD_GetProductString"))
        << "Wine's own hid.dll is loaded";
}

class StandinDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(standins().complete());
        standins().GetHidGuid(&guid);
    }

    // As the library opens a device: enumeration first, then the open.
    HANDLE open_device() {
        HDEVINFO set =
            s.GetClassDevs(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set != INVALID_HANDLE_VALUE)
            s.DestroyList(set);
        return CreateFileA(names().device_pipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    }

    GUID guid = {};
    Standins& s = standins();
};

TEST_F(StandinDevice, ListsOneInterfaceWithTheTwoCallDetailQuery) {
    HDEVINFO set = s.GetClassDevs(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    SP_DEVICE_INTERFACE_DATA interface = {};
    interface.cbSize = sizeof interface;
    ASSERT_TRUE(s.EnumInterfaces(set, nullptr, &guid, 0, &interface));
    EXPECT_FALSE(s.EnumInterfaces(set, nullptr, &guid, 1, &interface));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());

    DWORD needed = 0;
    EXPECT_FALSE(s.GetDetail(set, &interface, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    ASSERT_EQ(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                  std::strlen(names().device_pipe) + 1,
              needed);

    alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_A) char storage[512] = {};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(storage);
    struct Case {
        DWORD cb_size;
        DWORD size;
        DWORD error; // 0: succeeds
    } cases[] = {
        {sizeof *detail, needed, 0},
        {sizeof *detail, needed - 1, ERROR_INSUFFICIENT_BUFFER},
        {needed, needed, ERROR_INVALID_USER_BUFFER}, // cbSize is the record's, not the path's
        {0, needed, ERROR_INVALID_USER_BUFFER},
    };
    for (const Case& c : cases) {
        std::memset(storage, 0, sizeof storage);
        detail->cbSize = c.cb_size;
        BOOL ok = s.GetDetail(set, &interface, detail, c.size, nullptr, nullptr);
        EXPECT_EQ(c.error == 0, ok != FALSE) << "cbSize " << c.cb_size << " size " << c.size;
        if (c.error != 0)
            EXPECT_EQ(c.error, GetLastError()) << "cbSize " << c.cb_size << " size " << c.size;
        else
            EXPECT_STREQ(names().device_pipe, detail->DevicePath);
    }

    EXPECT_TRUE(s.DestroyList(set));
    EXPECT_FALSE(s.DestroyList(set));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());

    GUID other = guid;
    other.Data1 ^= 1;
    set = s.GetClassDevs(&other, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    EXPECT_FALSE(s.EnumInterfaces(set, nullptr, &other, 0, &interface));
    EXPECT_TRUE(s.DestroyList(set));
}

TEST_F(StandinDevice, OpensWithTheReadersIdentityAndReportLengths) {
    HANDLE device = open_device();
    ASSERT_NE(INVALID_HANDLE_VALUE, device) << "error " << GetLastError();
    HIDD_ATTRIBUTES attributes = {};
    ASSERT_TRUE(s.GetAttributes(device, &attributes));
    EXPECT_EQ(device_vendor_id, attributes.VendorID);
    EXPECT_EQ(device_product_id, attributes.ProductID);

    PHIDP_PREPARSED_DATA preparsed = nullptr;
    ASSERT_TRUE(s.GetPreparsed(device, &preparsed));
    HIDP_CAPS caps = {};
    EXPECT_EQ(HIDP_STATUS_SUCCESS, s.GetCaps(preparsed, &caps));
    EXPECT_EQ(65, caps.InputReportByteLength);
    EXPECT_EQ(65, caps.OutputReportByteLength);
    EXPECT_EQ(65, caps.FeatureReportByteLength);
    EXPECT_TRUE(s.FreePreparsed(preparsed));
    CloseHandle(device);

    // Not the emulator's handle: refused, as the real functions refuse a
    // handle that is not a HID device.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(s.GetAttributes(event, &attributes));
    EXPECT_FALSE(s.GetPreparsed(event, &preparsed));
    CloseHandle(event);
}

// Opened without sharing, a HID device refuses a second opener; the close
// and the reopen right after it (a count, then the open) must not race.
TEST_F(StandinDevice, HasOneOpenerAtATime) {
    for (int round = 0; round < 20; ++round) {
        HANDLE first = open_device();
        ASSERT_NE(INVALID_HANDLE_VALUE, first) << "round " << round << ", error " << GetLastError();
        EXPECT_EQ(INVALID_HANDLE_VALUE, open_device()) << "round " << round;
        CloseHandle(first);
    }
}

TEST_F(StandinDevice, RefusesFeatureReportsOfTheWrongShape) {
    HANDLE device = open_device();
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    BYTE report[80] = {};
    struct Case {
        BYTE id;
        ULONG length;
    } cases[] = {{0, 64}, {0, 66}, {0, 0}, {1, 65}};
    for (const Case& c : cases) {
        report[0] = c.id;
        EXPECT_FALSE(s.SetFeature(device, report, c.length))
            << "id " << +c.id << " length " << c.length;
    }
    CloseHandle(device);
}

// What the backend relies on, on this pipe under Wine: a read that times
// out is cancelled with CancelIo and takes nothing with it; a feature write
// goes through while a read is pending; the reply comes as one report.
TEST_F(StandinDevice, CancelledReadTakesNothingAndTheNextReadGetsTheReply) {
    HANDLE device = open_device();
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    HIDD_ATTRIBUTES attributes = {};
    ASSERT_TRUE(s.GetAttributes(device, &attributes));
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    BYTE report[65] = {};
    DWORD length = 0;

    ASSERT_FALSE(ReadFile(device, report, sizeof report, nullptr, &overlapped));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(overlapped.hEvent, 100));
    EXPECT_TRUE(CancelIo(device));
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &length, TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_OPERATION_ABORTED), GetLastError());

    ASSERT_FALSE(ReadFile(device, report, sizeof report, nullptr, &overlapped));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());
    BYTE command[65] = {0x00, 0xC2, 0x1B, 'e'}; // one packet: ESC "e"
    ASSERT_TRUE(s.SetFeature(device, command, sizeof command));
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(overlapped.hEvent, 2000));
    ASSERT_TRUE(GetOverlappedResult(device, &overlapped, &length, FALSE));
    EXPECT_EQ(65u, length);
    const BYTE expected[] = {0x00, 0xC2, 0x1B, 'y'}; // report ID, header, ESC "y"
    EXPECT_EQ(0, std::memcmp(expected, report, sizeof expected)) << hex(report, 8);
    CloseHandle(overlapped.hEvent);
    CloseHandle(device);
}

// An unplug breaks the open handle (a pending read fails, never times out)
// and takes the device out of enumeration; a replug brings both back.
TEST_F(StandinDevice, UnplugBreaksTheHandleAndReplugBringsTheDeviceBack) {
    HANDLE device = open_device();
    ASSERT_NE(INVALID_HANDLE_VALUE, device);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    BYTE report[65] = {};
    DWORD length = 0;
    ASSERT_FALSE(ReadFile(device, report, sizeof report, nullptr, &overlapped));
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError());

    EXPECT_CONTROL("unplug");
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(overlapped.hEvent, 2000));
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &length, TRUE));
    CloseHandle(overlapped.hEvent);
    CloseHandle(device);
    EXPECT_EQ(INVALID_HANDLE_VALUE, open_device());
    HDEVINFO set = s.GetClassDevs(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(INVALID_HANDLE_VALUE, set);
    SP_DEVICE_INTERFACE_DATA interface = {};
    interface.cbSize = sizeof interface;
    EXPECT_FALSE(s.EnumInterfaces(set, nullptr, &guid, 0, &interface));
    s.DestroyList(set);

    EXPECT_CONTROL("replug");
    device = open_device();
    EXPECT_NE(INVALID_HANDLE_VALUE, device);
    CloseHandle(device);
}

// ------------------------------------------------- the library over HID

const char card_track1[] = "%B4000123412341234^EMULATED/CARD^29121010000000000000?";
const char card_track2[] = ";4000123412341234=29121010000000000000?";
const char card_track3[] = ";0123456789012345678901234567890123456789?";

class LibraryOverHid : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lib.complete());
        ASSERT_EQ(1, lib.InitComm("HID", 0));
        EXPECT_CONTROL("power-on");
        const char* tracks[3] = {card_track1, card_track2, card_track3};
        for (int track = 0; track < 3; ++track) {
            std::string line = "track " + std::to_string(track + 1) + " " + tracks[track];
            EXPECT_CONTROL(line.c_str());
        }
    }
    void TearDown() override { lib.ExitComm(); }

    // A card read by polling, as a host does it, swiped once the read is
    // under way.
    void read_card(char (&tracks)[3][MSR_TRACK_TEXT_SIZE]) {
        ASSERT_EQ(MSR_OK, lib.Read());
        EXPECT_EQ(MSR_NO_REPLY_YET, lib.ReadData(tracks[0], tracks[1], tracks[2]))
            << "a read answers before the swipe";
        EXPECT_CONTROL("swipe");
        EXPECT_EQ(MSR_OK,
                  poll_result([&] { return lib.ReadData(tracks[0], tracks[1], tracks[2]); }));
    }

    Library& lib = library();
};

TEST_F(LibraryOverHid, CommandsGetTheirReplies) {
    EXPECT_EQ(MSR_OK, lib.CommTest());
    unsigned char firmware[MSR_FIRMWARE_BUFFER_SIZE + 1];
    std::memset(firmware, 0x55, sizeof firmware);
    ASSERT_EQ(MSR_OK, lib.Firmware(firmware));
    EXPECT_STREQ("EMU-2.00", reinterpret_cast<char*>(firmware));
    EXPECT_EQ(0x55, firmware[MSR_FIRMWARE_BUFFER_SIZE]);
}

// The read reply of this card is longer than one packet: it comes as
// several input reports and is reassembled.
TEST_F(LibraryOverHid, CardReadByPolling) {
    char tracks[3][MSR_TRACK_TEXT_SIZE] = {};
    read_card(tracks);
    EXPECT_STREQ(card_track1, tracks[0]);
    EXPECT_STREQ(card_track2, tracks[1]);
    EXPECT_STREQ(card_track3, tracks[2]);
}

TEST_F(LibraryOverHid, RawReadDecodesToTheCardsText) {
    unsigned char raw[3][MSR_RAW_TRACK_SIZE] = {};
    ASSERT_EQ(MSR_OK, lib.RawRead());
    EXPECT_CONTROL("swipe");
    ASSERT_EQ(MSR_OK, poll_result([&] { return lib.RawReadData(raw[0], raw[1], raw[2]); }));
    struct Format {
        int width, start, end;
        const char* text;
    } formats[] = {{7, 5, 31, card_track1}, {5, 11, 15, card_track2}, {5, 11, 15, card_track3}};
    for (int track = 0; track < 3; ++track) {
        char text[MSR_DECODED_TEXT_SIZE] = {};
        const Format& f = formats[track];
        EXPECT_EQ(static_cast<int>(std::strlen(f.text)),
                  lib.Decode(text, raw[track], f.width, 1, f.start, f.end))
            << "track " << track + 1;
        EXPECT_STREQ(f.text, text) << "track " << track + 1;
    }
}

TEST_F(LibraryOverHid, WrittenCardReadsBack) {
    const char written[3][MSR_TRACK_TEXT_SIZE] = {"%B5555666677778888^WRITTEN/UNDER WINE^3001?",
                                                  ";5555666677778888=3001?", ""};
    ASSERT_EQ(MSR_OK, lib.Write(written[0], written[1], written[2]));
    EXPECT_CONTROL("swipe");
    EXPECT_EQ(MSR_OK, poll_result([&] { return lib.WriteStatus(); }));

    char tracks[3][MSR_TRACK_TEXT_SIZE] = {};
    read_card(tracks);
    EXPECT_STREQ(written[0], tracks[0]);
    EXPECT_STREQ(written[1], tracks[1]);
    EXPECT_STREQ(card_track3, tracks[2]) << "a track written with no data keeps its text";
}

TEST_F(LibraryOverHid, SilentDeviceGivesReceiveFailureAfterTheWait) {
    EXPECT_CONTROL("fault silent");
    DWORD start = GetTickCount();
    EXPECT_EQ(MSR_ERR_RECEIVE, lib.CommTest());
    DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 2500u);
    EXPECT_LE(elapsed, 6000u);
    EXPECT_CONTROL("fault none");
    EXPECT_EQ(MSR_OK, lib.CommTest()) << "the link works again once the device answers";
}

// The reader is held without sharing: a second start finds nothing to open
// and the link it has stays up.
TEST_F(LibraryOverHid, StartWhileUpFailsAndKeepsTheLink) {
    EXPECT_EQ(0, lib.InitComm("HID", 0));
    EXPECT_EQ(MSR_OK, lib.CommTest());
}

// Unplugged in the middle of a read: the reader thread's read fails, the
// link goes down by itself, the swipe wait's poll says the count is gone
// (never "no reply yet" for good), the host's calls keep answering at once,
// and once the reader is back a new start opens it.
TEST_F(LibraryOverHid, UnplugMidReadTakesTheLinkDownAndReplugOpensAgain) {
    ASSERT_EQ(MSR_OK, lib.Read());
    EXPECT_CONTROL("unplug");
    char tracks[3][MSR_TRACK_TEXT_SIZE] = {};
    EXPECT_TRUE(eventually([&] {
        return lib.ReadData(tracks[0], tracks[1], tracks[2]) == MSR_PENDING_UNAVAILABLE;
    })) << "the swipe wait goes on after the reader went away";
    EXPECT_TRUE(eventually([&] { return lib.CommTest() == MSR_ERR_SEND; }))
        << "the link stays up after the reader went away";
    EXPECT_EQ(0, lib.InitComm("HID", 0)) << "no device while unplugged";
    EXPECT_CONTROL("replug");
    // The reader thread closes the device on its own; until it has, a start
    // finds the link still up.
    ASSERT_TRUE(eventually([&] { return lib.InitComm("HID", 0) == 1; }));
    EXPECT_EQ(MSR_OK, lib.CommTest());
    EXPECT_CONTROL("card-present on");
    EXPECT_EQ(MSR_OK, lib.Read());
    EXPECT_EQ(MSR_OK, poll_result([&] { return lib.ReadData(tracks[0], tracks[1], tracks[2]); }));
    EXPECT_STREQ(card_track1, tracks[0]);
}

TEST_F(LibraryOverHid, ExitCommClosesTheLink) {
    lib.ExitComm();
    EXPECT_EQ(MSR_ERR_SEND, lib.CommTest());
    ASSERT_EQ(1, lib.InitComm("HID", 0));
    EXPECT_EQ(MSR_OK, lib.CommTest());
}

// The stand-in reader is listed (Wine's own mouse and keyboard are not:
// other ids), and its listed name opens it.
TEST_F(LibraryOverHid, ListedReaderOpensByItsName) {
    lib.ExitComm();
    tolvex_device_info devices[32];
    const int n = lib.List(devices, 32);
    ASSERT_GE(n, 1);
    int readers = 0;
    const tolvex_device_info* reader = nullptr;
    for (int i = 0; i < n && i < 32; ++i) {
        if (devices[i].kind != TOLVEX_DEVICE_HID)
            continue;
        ++readers;
        reader = &devices[i];
        EXPECT_EQ(0x0801, devices[i].vendor_id);
        EXPECT_EQ(0x0003, devices[i].product_id);
        EXPECT_EQ("HID:" + std::string(devices[i].path), devices[i].name);
    }
    ASSERT_EQ(1, readers);
    // The listing asked the stand-in for the device's identity through a
    // connection of its own; its pipe takes a moment to listen again (a
    // real device takes any number of such connections).
    char why[200] = "";
    ASSERT_TRUE(eventually([&] { return lib.OpenHid(reader->name) == 1; }))
        << (lib.OpenError(why, sizeof why), why);
    EXPECT_EQ(MSR_OK, lib.CommTest());
}

} // namespace
