// tolvex.dll as a Windows host sees it: loaded with LoadLibraryA, every
// function found by its plain name with GetProcAddress (no import library),
// and every call made through a helper that checks the stack afterwards.
//
// The suites Exports and NoDevice need nothing but the DLL. The suites
// Serial, SerialOpen and SerialFaults talk to tolvex-serial-peer over a COM port of the
// Wine prefix; run-with-peer.sh starts it and names the ports in
// TOLVEX_TEST_PORT (the library's port) and TOLVEX_TEST_CONTROL (the port
// that drives the peer).
#include <windows.h>

#include "tests/exports/export_lists.h"
#include "tests/link/fault_replies.h"
#include "tests/support/clock.h"
#include "tests/wine/stack_call.h"
#include "tolvex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using tolvex::test::AnyFunction;

namespace {

using tolvex::test::ms_since;

// ------------------------------------------------------------ the DLL ---

intptr_t arg(int v) {
    return v;
}
intptr_t arg(unsigned v) {
    return intptr_t(v);
}
template <class T> intptr_t arg(T* p) {
    return reinterpret_cast<intptr_t>(p);
}

class Dll {
  public:
    static Dll& get() {
        static Dll dll;
        return dll;
    }

    HMODULE module() const { return module_; }

    AnyFunction find(const char* name) const {
        return module_ ? reinterpret_cast<AnyFunction>(GetProcAddress(module_, name)) : nullptr;
    }

    // Calls the export `name` with args and checks the stack after it.
    template <class... A> int call(const char* name, A... args) const {
        AnyFunction fn = find(name);
        if (!fn) {
            ADD_FAILURE() << name << " is not exported";
            return -1000;
        }
        intptr_t list[sizeof...(A) + 1] = {arg(args)...};
        bool stack_ok = false;
        int result = tolvex::test::call_checked(fn, list, int(sizeof...(A)), &stack_ok);
        EXPECT_TRUE(stack_ok) << name << " returned without removing its arguments";
        return result;
    }

  private:
    Dll() : module_(LoadLibraryA("tolvex.dll")) {}
    HMODULE module_;
};

const Dll& dll() {
    return Dll::get();
}

// What tolvex_result_name or tolvex_result_text gives for `code`.
std::string words(const char* name, int code) {
    using Words = const char*(TOLVEX_CALL*)(int);
    Words fn = reinterpret_cast<Words>(dll().find(name));
    const char* text = fn != nullptr ? fn(code) : nullptr;
    return text != nullptr ? text : "(null)";
}

std::set<std::string> listed_exports() {
    std::string text;
    std::set<std::string> names;
    if (!tolvex::test::read_file(TOLVEX_TEST_EXPORTS_LIST, text))
        return names;
    std::vector<std::string> errors;
    for (const auto& e : tolvex::test::export_list(text, errors))
        names.insert(e.first);
    return names;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// ------------------------------------------------------------- Exports ---

TEST(Exports, LoadByPlainNameOnly) {
    ASSERT_NE(dll().module(), nullptr)
        << "LoadLibraryA(\"tolvex.dll\") failed, error " << GetLastError();
    const std::set<std::string> names = listed_exports();
    ASSERT_FALSE(names.empty()) << TOLVEX_TEST_EXPORTS_LIST;
    for (const std::string& n : names)
        EXPECT_NE(dll().find(n.c_str()), nullptr) << n;
    for (const char* decorated : {"_MSR_InitComm@8", "MSR_InitComm@8", "_MSR_Reset"})
        EXPECT_EQ(dll().find(decorated), nullptr) << decorated;
}

TEST(Exports, StackCheckNoticesAFunctionThatIsNotStdcall) {
    if (!tolvex::test::stack_is_checked)
        GTEST_SKIP() << "one calling convention on this platform";
    // labs is cdecl: it leaves its argument for the caller to remove.
    AnyFunction labs_fn =
        reinterpret_cast<AnyFunction>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "labs"));
    ASSERT_NE(labs_fn, nullptr);
    intptr_t args[] = {-5};
    bool stack_ok = true;
    EXPECT_EQ(tolvex::test::call_checked(labs_fn, args, 1, &stack_ok), 5);
    EXPECT_FALSE(stack_ok);
}

int trace_calls = 0;
void TOLVEX_CALL count_trace_line(void* context, const char* line) {
    ++*static_cast<int*>(context);
    EXPECT_NE(std::string(line).find("send 2: failed"), std::string::npos) << line;
}

// The watch's callback is stdcall too; it counts what the watch reports.
std::atomic<int> watch_events{0};
void TOLVEX_CALL count_watch_event(void*, int event, const tolvex_device_info* info) {
    if ((event == TOLVEX_ARRIVED || event == TOLVEX_LEFT) && info != nullptr)
        watch_events.fetch_add(1);
}

// Every export once, with no link open: each must take its arguments off
// the stack, and each command fails at its send.
TEST(Exports, EveryExportCallableWithoutALink) {
    ASSERT_NE(dll().module(), nullptr);
    char version[MSR_VERSION_BUFFER_SIZE];
    char text[3][MSR_TRACK_TEXT_SIZE] = {};
    unsigned char raw[3][MSR_RAW_TRACK_SIZE] = {};
    unsigned char byte = 0;
    unsigned char firmware[MSR_FIRMWARE_BUFFER_SIZE] = {};
    int a = 0, b = 0;
    char decoded[MSR_DECODED_TEXT_SIZE];
    unsigned char encoded[MSR_ENCODED_TRACK_SIZE];
    const Dll& d = dll();
    d.call("MSR_ExitComm");

    struct Case {
        const char* name;
        std::function<int()> run;
        int want; // kAny: the value is not this test's concern
    };
    const int kAny = -1000;
    tolvex_link* const no_link = nullptr;
    const Case cases[] = {
        {"MSR_GetDLL_Ver", [&] { return d.call("MSR_GetDLL_Ver", version); }, 11},
        {"MSR_InitComm", [&] { return d.call("MSR_InitComm", "COM299", 9600u); }, 0},
        {"MSR_ExitComm", [&] { return d.call("MSR_ExitComm"), kAny; }, kAny},
        {"MSR_Reset", [&] { return d.call("MSR_Reset"); }, MSR_ERR_SEND},
        {"MSR_Read", [&] { return d.call("MSR_Read"); }, MSR_ERR_SEND},
        {"MSR_Raw_Read", [&] { return d.call("MSR_Raw_Read"); }, MSR_ERR_SEND},
        {"MSR_Erase", [&] { return d.call("MSR_Erase", 7); }, MSR_ERR_SEND},
        {"MSR_All_LED_Off", [&] { return d.call("MSR_All_LED_Off"); }, MSR_ERR_SEND},
        {"MSR_All_LED_On", [&] { return d.call("MSR_All_LED_On"); }, MSR_ERR_SEND},
        {"MSR_Green_LED_On", [&] { return d.call("MSR_Green_LED_On"); }, MSR_ERR_SEND},
        {"MSR_Yellow_LED_On", [&] { return d.call("MSR_Yellow_LED_On"); }, MSR_ERR_SEND},
        {"MSR_Red_LED_On", [&] { return d.call("MSR_Red_LED_On"); }, MSR_ERR_SEND},
        {"MSR_Sensor_Test", [&] { return d.call("MSR_Sensor_Test"); }, MSR_ERR_SEND},
        {"MSR_CommTest", [&] { return d.call("MSR_CommTest"); }, MSR_ERR_SEND},
        {"MSR_Ram_Test", [&] { return d.call("MSR_Ram_Test"); }, MSR_ERR_SEND},
        {"MSR_Set_Leading_Zero", [&] { return d.call("MSR_Set_Leading_Zero", 1, 2); },
         MSR_ERR_SEND},
        {"MSR_Check_Leading_Zero", [&] { return d.call("MSR_Check_Leading_Zero", &a, &b); },
         MSR_ERR_SEND},
        {"MSR_Select_BPI", [&] { return d.call("MSR_Select_BPI", 210); }, MSR_ERR_SEND},
        {"MSR_Set_BPC", [&] { return d.call("MSR_Set_BPC", 7, 5, 5); }, MSR_ERR_SEND},
        {"MSR_Set_HiCo", [&] { return d.call("MSR_Set_HiCo"); }, MSR_ERR_SEND},
        {"MSR_Set_LoCo", [&] { return d.call("MSR_Set_LoCo"); }, MSR_ERR_SEND},
        {"MSR_Get_CoStatus", [&] { return d.call("MSR_Get_CoStatus", &byte); }, MSR_ERR_SEND},
        {"MSR_Get_Device_Model", [&] { return d.call("MSR_Get_Device_Model", &byte); },
         MSR_ERR_SEND},
        {"MSR_Get_Firmware_Version", [&] { return d.call("MSR_Get_Firmware_Version", firmware); },
         MSR_ERR_SEND},
        {"MSR_Write", [&] { return d.call("MSR_Write", "%A?", ";1?", ";2?"); }, MSR_ERR_SEND},
        {"MSR_Raw_Write", [&] { return d.call("MSR_Raw_Write", raw[0], raw[1], raw[2]); },
         MSR_ERR_SEND},
        {"MSR_Get_Read_Data",
         [&] { return d.call("MSR_Get_Read_Data", text[0], text[1], text[2]); },
         MSR_PENDING_UNAVAILABLE},
        {"MSR_Get_RawRead_Data",
         [&] { return d.call("MSR_Get_RawRead_Data", raw[0], raw[1], raw[2]); },
         MSR_PENDING_UNAVAILABLE},
        {"MSR_Get_Write_Erase_Status", [&] { return d.call("MSR_Get_Write_Erase_Status"); },
         MSR_PENDING_UNAVAILABLE},
        {"MSR_DecodeTrack", [&] { return d.call("MSR_DecodeTrack", decoded, raw[0], 7, 1, 5, 31); },
         MSR_DECODE_NO_DATA},
        {"get_trackbyte", [&] { return d.call("get_trackbyte", 5, 1), kAny; }, kAny},
        {"MSR_EncodeTrack", [&] { return d.call("MSR_EncodeTrack", "", encoded, 5, 1, 11, 15); },
         0},
        {"tolvex_version", [&] { return d.call("tolvex_version"); },
         int(TOLVEX_TEST_VERSION_NUMBER)},
        {"tolvex_list_devices",
         [&] {
             return d.call("tolvex_list_devices", static_cast<tolvex_device_info*>(nullptr), 1);
         },
         MSR_ERR_ARGUMENT},
        {"tolvex_last_open_error", [&] { return d.call("tolvex_last_open_error", text[0], 122); },
         kAny},
        {"tolvex_open_hid", [&] { return d.call("tolvex_open_hid", "HID:none"); }, 0},
        // A pointer comes back: the stack is checked on the call, the text
        // through a typed pointer.
        {"tolvex_result_name",
         [&] {
             d.call("tolvex_result_name", MSR_ERR_RECEIVE);
             return int(words("tolvex_result_name", MSR_ERR_RECEIVE) == "MSR_ERR_RECEIVE");
         },
         1},
        {"tolvex_result_text",
         [&] {
             d.call("tolvex_result_text", 77);
             return int(words("tolvex_result_text", 77) == "not a result code of this library");
         },
         1},
        {"tolvex_trace_file",
         [&] { return d.call("tolvex_trace_file", static_cast<const char*>(nullptr), 0); }, 1},
        // The host's callback is stdcall too: a failed send gives it a line.
        {"tolvex_trace_callback",
         [&] {
             trace_calls = 0;
             EXPECT_EQ(d.call("tolvex_trace_callback", count_trace_line, &trace_calls, 0), 1);
             d.call("MSR_Reset");
             EXPECT_EQ(d.call("tolvex_trace_callback", static_cast<tolvex_trace_fn*>(nullptr),
                              static_cast<int*>(nullptr), 0),
                       1);
             d.call("MSR_Reset");
             return trace_calls;
         },
         1},
        // The calls on a link, with no link: refused before anything else.
        {"tolvex_list_device_entries",
         [&] {
             return d.call("tolvex_list_device_entries", static_cast<tolvex_device_entry*>(nullptr),
                           1);
         },
         MSR_ERR_ARGUMENT},
        {"tolvex_decode_track",
         [&] { return d.call("tolvex_decode_track", decoded, raw[0], 7, 1, 5, 31); },
         MSR_DECODE_NO_DATA},
        {"tolvex_encode_track",
         [&] { return d.call("tolvex_encode_track", "", encoded, 5, 1, 11, 15); }, 0},
        {"tolvex_open",
         [&] {
             tolvex_link* opened = reinterpret_cast<tolvex_link*>(1);
             const int r = d.call("tolvex_open", "COM299", 9600u, &opened, text[0], 122);
             return opened == nullptr ? r : -999;
         },
         TOLVEX_OPEN_FAILED},
        {"tolvex_open_unchecked",
         [&] {
             tolvex_link* opened = reinterpret_cast<tolvex_link*>(1);
             const int r = d.call("tolvex_open_unchecked", "COM299", 9600u, &opened, text[0], 122);
             return opened == nullptr ? r : -999;
         },
         TOLVEX_OPEN_FAILED},
        {"tolvex_open_ex",
         [&] {
             tolvex_link* opened = reinterpret_cast<tolvex_link*>(1);
             int os_error = 0;
             const int r =
                 d.call("tolvex_open_ex", "COM299", 9600u, 0, &opened, text[0], 122, &os_error);
             return opened == nullptr && os_error != 0 ? r : -999;
         },
         TOLVEX_OPEN_FAILED},
        {"tolvex_close", [&] { return d.call("tolvex_close", no_link), kAny; }, kAny},
        {"tolvex_link_device", [&] { return d.call("tolvex_link_device", no_link, text[0], 122); },
         MSR_ERR_ARGUMENT},
        {"tolvex_link_last_open_error",
         [&] { return d.call("tolvex_link_last_open_error", no_link, text[0], 122); },
         MSR_ERR_ARGUMENT},
        {"tolvex_probe",
         [&] {
             tolvex_probe_info info;
             return d.call("tolvex_probe", "COM299", 9600u, &info);
         },
         TOLVEX_OPEN_FAILED},
        {"tolvex_read",
         [&] { return d.call("tolvex_read", no_link, 0, text[0], text[1], text[2]); },
         MSR_ERR_ARGUMENT},
        {"tolvex_read_raw",
         [&] { return d.call("tolvex_read_raw", no_link, 0, raw[0], raw[1], raw[2]); },
         MSR_ERR_ARGUMENT},
        {"tolvex_write", [&] { return d.call("tolvex_write", no_link, "%A?", ";1?", ";2?", 0, 1); },
         MSR_ERR_ARGUMENT},
        {"tolvex_write_raw",
         [&] { return d.call("tolvex_write_raw", no_link, raw[0], raw[1], raw[2], 0, 1); },
         MSR_ERR_ARGUMENT},
        {"tolvex_erase", [&] { return d.call("tolvex_erase", no_link, 7, 0, 1); },
         MSR_ERR_ARGUMENT},
        {"tolvex_last_mismatch", [&] { return d.call("tolvex_last_mismatch", no_link); },
         MSR_ERR_ARGUMENT},
        {"tolvex_last_read_back",
         [&] { return d.call("tolvex_last_read_back", no_link, text[0], text[1], text[2]); },
         MSR_ERR_ARGUMENT},
        {"tolvex_last_raw_read_back",
         [&] { return d.call("tolvex_last_raw_read_back", no_link, raw[0], raw[1], raw[2]); },
         MSR_ERR_ARGUMENT},
        {"tolvex_cancel", [&] { return d.call("tolvex_cancel", no_link), kAny; }, kAny},
        {"tolvex_reset", [&] { return d.call("tolvex_reset", no_link); }, MSR_ERR_ARGUMENT},
        {"tolvex_all_led_off", [&] { return d.call("tolvex_all_led_off", no_link); },
         MSR_ERR_ARGUMENT},
        {"tolvex_all_led_on", [&] { return d.call("tolvex_all_led_on", no_link); },
         MSR_ERR_ARGUMENT},
        {"tolvex_green_led_on", [&] { return d.call("tolvex_green_led_on", no_link); },
         MSR_ERR_ARGUMENT},
        {"tolvex_yellow_led_on", [&] { return d.call("tolvex_yellow_led_on", no_link); },
         MSR_ERR_ARGUMENT},
        {"tolvex_red_led_on", [&] { return d.call("tolvex_red_led_on", no_link); },
         MSR_ERR_ARGUMENT},
        {"tolvex_sensor_test", [&] { return d.call("tolvex_sensor_test", no_link); },
         MSR_ERR_ARGUMENT},
        {"tolvex_comm_test", [&] { return d.call("tolvex_comm_test", no_link); }, MSR_ERR_ARGUMENT},
        {"tolvex_ram_test", [&] { return d.call("tolvex_ram_test", no_link); }, MSR_ERR_ARGUMENT},
        {"tolvex_set_leading_zero",
         [&] { return d.call("tolvex_set_leading_zero", no_link, 1, 2); }, MSR_ERR_ARGUMENT},
        {"tolvex_check_leading_zero",
         [&] { return d.call("tolvex_check_leading_zero", no_link, &a, &b); }, MSR_ERR_ARGUMENT},
        {"tolvex_select_bpi", [&] { return d.call("tolvex_select_bpi", no_link, 210); },
         MSR_ERR_ARGUMENT},
        {"tolvex_set_bpc", [&] { return d.call("tolvex_set_bpc", no_link, 7, 5, 5); },
         MSR_ERR_ARGUMENT},
        {"tolvex_set_hico", [&] { return d.call("tolvex_set_hico", no_link); }, MSR_ERR_ARGUMENT},
        {"tolvex_set_loco", [&] { return d.call("tolvex_set_loco", no_link); }, MSR_ERR_ARGUMENT},
        {"tolvex_get_co_status", [&] { return d.call("tolvex_get_co_status", no_link, &byte); },
         MSR_ERR_ARGUMENT},
        {"tolvex_get_device_model",
         [&] { return d.call("tolvex_get_device_model", no_link, &byte); }, MSR_ERR_ARGUMENT},
        {"tolvex_get_firmware_version",
         [&] { return d.call("tolvex_get_firmware_version", no_link, firmware); },
         MSR_ERR_ARGUMENT},
        {"tolvex_begin_read", [&] { return d.call("tolvex_begin_read", no_link); },
         MSR_ERR_ARGUMENT},
        {"tolvex_begin_raw_read", [&] { return d.call("tolvex_begin_raw_read", no_link); },
         MSR_ERR_ARGUMENT},
        {"tolvex_begin_write",
         [&] { return d.call("tolvex_begin_write", no_link, "%A?", ";1?", ";2?"); },
         MSR_ERR_ARGUMENT},
        {"tolvex_begin_raw_write",
         [&] { return d.call("tolvex_begin_raw_write", no_link, raw[0], raw[1], raw[2]); },
         MSR_ERR_ARGUMENT},
        {"tolvex_begin_erase", [&] { return d.call("tolvex_begin_erase", no_link, 7); },
         MSR_ERR_ARGUMENT},
        {"tolvex_poll_read",
         [&] { return d.call("tolvex_poll_read", no_link, text[0], text[1], text[2]); },
         MSR_ERR_ARGUMENT},
        {"tolvex_poll_raw_read",
         [&] { return d.call("tolvex_poll_raw_read", no_link, raw[0], raw[1], raw[2]); },
         MSR_ERR_ARGUMENT},
        {"tolvex_poll_write_status", [&] { return d.call("tolvex_poll_write_status", no_link); },
         MSR_ERR_ARGUMENT},
        {"tolvex_link_trace_file",
         [&] {
             return d.call("tolvex_link_trace_file", no_link, static_cast<const char*>(nullptr), 0);
         },
         MSR_ERR_ARGUMENT},
        {"tolvex_link_trace_callback",
         [&] {
             return d.call("tolvex_link_trace_callback", no_link, count_trace_line, &trace_calls,
                           0);
         },
         MSR_ERR_ARGUMENT},
        // The platform's own source under Wine: it starts, and stops.
        {"tolvex_watch_start",
         [&] {
             return d.call("tolvex_watch_start", count_watch_event, static_cast<void*>(nullptr));
         },
         1},
        {"tolvex_watch_stop", [&] { return d.call("tolvex_watch_stop"), kAny; }, kAny},
        {"tolvex_reopen",
         [&] { return d.call("tolvex_reopen", static_cast<tolvex_link*>(nullptr), 0); },
         MSR_ERR_ARGUMENT},
    };
    std::set<std::string> called;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int result = c.run();
        if (c.want != kAny) {
            EXPECT_EQ(result, c.want);
        }
        called.insert(c.name);
    }
    EXPECT_EQ(called, listed_exports()) << "this table and the exports list differ";
    EXPECT_STREQ(decoded, "No data");
    EXPECT_EQ(byte, 0) << "an output was written by a failed command";
    EXPECT_EQ(a, 0);
}

// ------------------------------------------------------------ NoDevice ---

TEST(NoDevice, VersionTextAndItsTerminator) {
    char buf[MSR_VERSION_BUFFER_SIZE + 4];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(dll().call("MSR_GetDLL_Ver", buf), 11);
    EXPECT_STREQ(buf, "Tolvex v2.0");
    for (size_t i = 12; i < sizeof buf; ++i)
        EXPECT_EQ(buf[i], 'Z') << "byte " << i << " written";
}

TEST(NoDevice, FailedOpensAndTheLinkStaysClosed) {
    const std::string long_name = "COM" + std::string(25, '9'); // 28 characters
    struct Case {
        const char* why;
        const char* name;
        unsigned baud;
    };
    const Case cases[] = {
        {"no such port", "COM299", 9600},
        {"name of 28 characters", long_name.c_str(), 9600},
        {"null name", nullptr, 9600},
        {"lower-case hid is a serial name", "hid", 9600},
        {"two letters are a serial name", "HI", 9600},
        {"empty name", "", 9600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(dll().call("MSR_InitComm", c.name, c.baud), 0);
        EXPECT_EQ(dll().call("MSR_Reset"), MSR_ERR_SEND);
        dll().call("MSR_ExitComm");
    }
}

// Wine presents a virtual mouse and keyboard of its own as HID devices;
// neither is the reader, so nothing opens.
TEST(NoDevice, HidNamesFindNoReader) {
    struct Case {
        const char* name;
        unsigned baud;
    };
    const Case cases[] = {{"HID", 9600}, {"HIDx", 0}, {"HID\\any\\thing", 115200}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dll().call("MSR_InitComm", c.name, c.baud), 0);
        EXPECT_EQ(dll().call("MSR_Reset"), MSR_ERR_SEND);
        EXPECT_EQ(dll().call("MSR_CommTest"), MSR_ERR_SEND);
        dll().call("MSR_ExitComm");
        dll().call("MSR_ExitComm");
        EXPECT_EQ(dll().call("MSR_Reset"), MSR_ERR_SEND);
    }
}

// ------------------------------------------------------ the serial peer ---

// The control port of tolvex-serial-peer: one line out, one line back.
class Peer {
  public:
    bool open(const std::string& port) {
        std::string path = "\\\\.\\" + port;
        handle_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
        if (handle_ == INVALID_HANDLE_VALUE)
            return false;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(handle_, &dcb))
            return false;
        dcb.BaudRate = 38400;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        COMMTIMEOUTS t{};
        t.ReadTotalTimeoutConstant = 5000; // a check may run pauses first
        t.WriteTotalTimeoutConstant = 2000;
        return SetCommState(handle_, &dcb) && SetCommTimeouts(handle_, &t);
    }

    ~Peer() {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }

    std::string ask(const std::string& line) {
        std::string out = line + "\n";
        DWORD n = 0;
        if (!WriteFile(handle_, out.data(), DWORD(out.size()), &n, nullptr) || n != out.size())
            return "error: cannot write to the peer";
        std::string answer;
        for (;;) {
            char c;
            if (!ReadFile(handle_, &c, 1, &n, nullptr) || n != 1)
                return "error: no answer from the peer after '" + answer + "'";
            if (c == '\n')
                return answer;
            answer += c;
        }
    }

    void steps(const std::string& list) { ASSERT_EQ(ask("steps " + list), "ok") << list; }
    std::string check() { return ask("check"); }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class SerialOpen : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = env("TOLVEX_TEST_PORT");
        ASSERT_FALSE(port_.empty()) << "run through run-with-peer.sh";
        ASSERT_TRUE(peer_.open(env("TOLVEX_TEST_CONTROL"))) << env("TOLVEX_TEST_CONTROL");
        ASSERT_EQ(peer_.ask("flow none"), "ok");
    }
    void TearDown() override { dll().call("MSR_ExitComm"); }

    int open(unsigned baud = 9600) { return dll().call("MSR_InitComm", port_.c_str(), baud); }

    // MSR_CommTest against a device that answers it properly.
    int comm_test() {
        peer_.steps("expect 1b65; reply 1b79");
        int r = dll().call("MSR_CommTest");
        EXPECT_EQ(peer_.check(), "ok");
        return r;
    }

    std::string port_;
    Peer peer_;
};

class Serial : public SerialOpen {
  protected:
    void SetUp() override {
        SerialOpen::SetUp();
        ASSERT_EQ(open(), 1) << port_;
    }
};

std::string hex(const unsigned char* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

TEST_F(Serial, SingleShotFramesAndReplies) {
    int first = -7, second = -7;
    unsigned char out[12];
    const Dll& d = dll();
    struct Case {
        const char* what;
        std::function<int()> run;
        const char* frame;
        const char* reply; // "" for the send-only commands
        int want;
        std::function<void()> outputs;
    };
    auto none = [] {};
    const Case cases[] = {
        {"Reset", [&] { return d.call("MSR_Reset"); }, "1b61", "", MSR_OK, none},
        {"Read", [&] { return d.call("MSR_Read"); }, "1b72", "", MSR_OK, none},
        {"Raw_Read", [&] { return d.call("MSR_Raw_Read"); }, "1b6d", "", MSR_OK, none},
        {"Erase 0x1FF sends its low byte", [&] { return d.call("MSR_Erase", 0x1FF); }, "1b63ff", "",
         MSR_OK, none},
        {"All_LED_Off", [&] { return d.call("MSR_All_LED_Off"); }, "1b81", "", MSR_OK, none},
        {"All_LED_On", [&] { return d.call("MSR_All_LED_On"); }, "1b82", "", MSR_OK, none},
        {"Green_LED_On", [&] { return d.call("MSR_Green_LED_On"); }, "1b83", "", MSR_OK, none},
        {"Yellow_LED_On", [&] { return d.call("MSR_Yellow_LED_On"); }, "1b84", "", MSR_OK, none},
        {"Red_LED_On", [&] { return d.call("MSR_Red_LED_On"); }, "1b85", "", MSR_OK, none},
        {"Sensor_Test", [&] { return d.call("MSR_Sensor_Test"); }, "1b86", "", MSR_OK, none},
        {"CommTest", [&] { return d.call("MSR_CommTest"); }, "1b65", "1b79", MSR_OK, none},
        {"Ram_Test takes any second byte", [&] { return d.call("MSR_Ram_Test"); }, "1b87", "1bff",
         MSR_OK, none},
        {"Set_Leading_Zero sends low bytes",
         [&] { return d.call("MSR_Set_Leading_Zero", 0x13D, -1); }, "1b7a3dff", "1b30", MSR_OK,
         none},
        {"Check_Leading_Zero stores bytes as 0 to 255",
         [&] { return d.call("MSR_Check_Leading_Zero", &first, &second); }, "1b6c", "1bff00",
         MSR_OK,
         [&] {
             EXPECT_EQ(first, 255);
             EXPECT_EQ(second, 0);
         }},
        {"Select_BPI", [&] { return d.call("MSR_Select_BPI", 210); }, "1b62d2", "1b30", MSR_OK,
         none},
        {"Set_BPC 256, -1, 7", [&] { return d.call("MSR_Set_BPC", 256, -1, 7); }, "1b6f00ff07",
         "1b30010203", MSR_OK, none},
        {"Set_HiCo", [&] { return d.call("MSR_Set_HiCo"); }, "1b78", "1b01", MSR_OK, none},
        {"Set_LoCo", [&] { return d.call("MSR_Set_LoCo"); }, "1b79", "1b02", MSR_OK, none},
        {"Get_CoStatus writes one byte", [&] { return d.call("MSR_Get_CoStatus", out); }, "1b64",
         "1b48", MSR_OK, [&] { EXPECT_EQ(hex(out, 3), "48eeee"); }},
        {"Get_Device_Model writes one byte", [&] { return d.call("MSR_Get_Device_Model", out); },
         "1b74", "1b3500", MSR_OK, [&] { EXPECT_EQ(hex(out, 3), "35eeee"); }},
        {"Get_Firmware_Version copies 8 bytes, NULs too, and a NUL",
         [&] { return d.call("MSR_Get_Firmware_Version", out); }, "1b76", "1b454d55002d322e30",
         MSR_OK, [&] { EXPECT_EQ(hex(out, 10), "454d55002d322e3000ee"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(out, 0xEE, sizeof out);
        std::string steps = std::string("expect ") + c.frame;
        if (*c.reply)
            steps += std::string("; reply ") + c.reply;
        peer_.steps(steps);
        EXPECT_EQ(c.run(), c.want);
        EXPECT_EQ(peer_.check(), "ok");
        c.outputs();
    }
}

TEST_F(Serial, CommTestReplyCodes) {
    struct Case {
        const char* reply_steps;
        int want;
    };
    const Case cases[] = {
        {"reply 1b79", MSR_OK},         {"reply 1b78", MSR_ERR_REPLY},
        {"reply 1b00", MSR_ERR_REPLY},  {"reply 0079", MSR_ERR_NO_ESC},
        {"reply 7979", MSR_ERR_NO_ESC}, {"reply 1b", MSR_ERR_RECEIVE},
        {"silence", MSR_ERR_RECEIVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply_steps);
        peer_.steps(std::string("expect 1b65; ") + c.reply_steps);
        EXPECT_EQ(dll().call("MSR_CommTest"), c.want);
        EXPECT_EQ(peer_.check(), "ok");
    }
}

TEST_F(Serial, OutputsUntouchedAfterAFailedReply) {
    int first = -7, second = -7;
    unsigned char out[10];
    const Dll& d = dll();
    struct Case {
        const char* what;
        std::function<int()> run;
        const char* steps;
        int want;
    };
    const Case cases[] = {
        {"Check_Leading_Zero, no ESC",
         [&] { return d.call("MSR_Check_Leading_Zero", &first, &second); },
         "expect 1b6c; reply 410102", MSR_ERR_NO_ESC},
        {"Check_Leading_Zero, short reply",
         [&] { return d.call("MSR_Check_Leading_Zero", &first, &second); },
         "expect 1b6c; reply 1b01", MSR_ERR_RECEIVE},
        {"Get_CoStatus, no ESC", [&] { return d.call("MSR_Get_CoStatus", out); },
         "expect 1b64; reply 4848", MSR_ERR_NO_ESC},
        {"Get_Device_Model, silent", [&] { return d.call("MSR_Get_Device_Model", out); },
         "expect 1b74; silence", MSR_ERR_RECEIVE},
        {"Get_Firmware_Version, no ESC", [&] { return d.call("MSR_Get_Firmware_Version", out); },
         "expect 1b76; reply 00454d552d322e3030", MSR_ERR_NO_ESC},
        {"Get_Firmware_Version, one byte short",
         [&] { return d.call("MSR_Get_Firmware_Version", out); },
         "expect 1b76; reply 1b454d552d322e30", MSR_ERR_RECEIVE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(out, 0xEE, sizeof out);
        first = second = -7;
        peer_.steps(c.steps);
        EXPECT_EQ(c.run(), c.want);
        EXPECT_EQ(peer_.check(), "ok");
        EXPECT_EQ(first, -7);
        EXPECT_EQ(second, -7);
        EXPECT_EQ(hex(out, sizeof out), std::string(2 * sizeof out, 'e'));
    }
}

// At 9600 baud a 2-byte reply may take 100 + 2 * 2 ms, a 9-byte one
// 100 + 2 * 9 ms. The bounds are loose: they catch a receive that does not
// wait at all, or one that hangs.
TEST_F(Serial, SilentDeviceGivesUpInTime) {
    unsigned char out[MSR_FIRMWARE_BUFFER_SIZE];
    struct Case {
        const char* what;
        std::function<int()> run;
        const char* frame;
    };
    const Case cases[] = {
        {"CommTest", [&] { return dll().call("MSR_CommTest"); }, "1b65"},
        {"Get_Firmware_Version", [&] { return dll().call("MSR_Get_Firmware_Version", out); },
         "1b76"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer_.steps(std::string("expect ") + c.frame + "; silence");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.run(), MSR_ERR_RECEIVE);
        double ms = ms_since(start);
        EXPECT_GE(ms, 80);
        EXPECT_LE(ms, 1000);
        EXPECT_EQ(peer_.check(), "ok");
    }
}

// More than t + 20 ms between two reply bytes ends the receive; the rest of
// that reply is discarded by the next send.
TEST_F(Serial, GapInsideAReplyEndsTheReceive) {
    peer_.steps("expect 1b65; reply 1b; pause 300; reply 79");
    EXPECT_EQ(dll().call("MSR_CommTest"), MSR_ERR_RECEIVE);
    EXPECT_EQ(peer_.check(), "ok");
    EXPECT_EQ(comm_test(), MSR_OK);
}

TEST_F(Serial, StaleBytesGoneAfterTheNextSend) {
    // The first reply carries two bytes more than MSR_CommTest takes.
    peer_.steps("expect 1b65; reply 1b79 4142");
    EXPECT_EQ(dll().call("MSR_CommTest"), MSR_OK);
    EXPECT_EQ(peer_.check(), "ok");
    EXPECT_EQ(comm_test(), MSR_OK) << "the reply was read from the stale bytes";

    // Nothing is pending after a send, whatever waited before it.
    peer_.steps("expect 1b65; reply 1b79 1b30");
    EXPECT_EQ(dll().call("MSR_CommTest"), MSR_OK);
    EXPECT_EQ(peer_.check(), "ok");
    peer_.steps("expect 1b61");
    EXPECT_EQ(dll().call("MSR_Reset"), MSR_OK);
    EXPECT_EQ(peer_.check(), "ok");
    EXPECT_EQ(dll().call("MSR_Get_Write_Erase_Status"), MSR_NO_REPLY_YET);
}

TEST_F(Serial, SecondOpenKeepsTheFirstPortAndItsSettings) {
    EXPECT_EQ(peer_.ask("line"), "baud 9600 csize 8 parenb 0 cstopb 0 crtscts 0");
    EXPECT_EQ(dll().call("MSR_InitComm", "COM299", 19200u), 1);
    EXPECT_EQ(dll().call("MSR_InitComm", port_.c_str(), 19200u), 1);
    EXPECT_EQ(peer_.ask("line"), "baud 9600 csize 8 parenb 0 cstopb 0 crtscts 0");
    EXPECT_EQ(comm_test(), MSR_OK);
}

// A link of its own on the COM port: opened with the communication test;
// the port it holds is busy for a second link and for the default link; a
// swipe wait that runs out resets the device.
TEST_F(SerialOpen, ALinkOfItsOwnHoldsThePort) {
    const Dll& d = dll();
    peer_.steps("expect 1b65; reply 1b79");
    tolvex_link* link = nullptr;
    char error[256] = "";
    ASSERT_EQ(d.call("tolvex_open", port_.c_str(), 9600u, &link, error, 256), MSR_OK) << error;
    EXPECT_EQ(peer_.check(), "ok");
    tolvex_link* second = reinterpret_cast<tolvex_link*>(1);
    EXPECT_EQ(d.call("tolvex_open", port_.c_str(), 9600u, &second, error, 256), TOLVEX_BUSY)
        << error;
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(open(), 0) << "the default link has the port too";
    peer_.steps("expect 1b72; expect 1b61");
    char t[3][MSR_TRACK_TEXT_SIZE];
    EXPECT_EQ(d.call("tolvex_read", link, 100, t[0], t[1], t[2]), TOLVEX_TIMEOUT);
    d.call("tolvex_close", link);
    EXPECT_EQ(peer_.check(), "ok") << "the read, then the reset";
    EXPECT_EQ(open(), 1);
}

TEST_F(SerialOpen, OpenSetsTheLineAndKeepsFlowControl) {
    struct Case {
        const char* flow;
        unsigned baud;
        const char* line;
    };
    const Case cases[] = {
        {"crtscts", 9600, "baud 9600 csize 8 parenb 0 cstopb 0 crtscts 1"},
        {"none", 19200, "baud 19200 csize 8 parenb 0 cstopb 0 crtscts 0"},
        {"none", 1200, "baud 1200 csize 8 parenb 0 cstopb 0 crtscts 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(peer_.ask(std::string("flow ") + c.flow), "ok");
        ASSERT_EQ(open(c.baud), 1);
        EXPECT_EQ(peer_.ask("line"), c.line);
        EXPECT_EQ(comm_test(), MSR_OK);
        dll().call("MSR_ExitComm");
    }
}

TEST_F(SerialOpen, FailedOpensLeaveNothingBehind) {
    struct Case {
        const char* why;
        std::function<int()> fail;
    };
    const Case cases[] = {
        {"baud 0", [&] { return dll().call("MSR_InitComm", port_.c_str(), 0u); }},
        {"no such port", [&] { return dll().call("MSR_InitComm", "COM299", 9600u); }},
        {"HID with no reader", [&] { return dll().call("MSR_InitComm", "HID", 9600u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.fail(), 0);
        EXPECT_EQ(dll().call("MSR_Reset"), MSR_ERR_SEND);
        ASSERT_EQ(open(), 1) << "a later open starts from scratch";
        EXPECT_EQ(comm_test(), MSR_OK);
        dll().call("MSR_ExitComm");
    }
}

TEST_F(SerialOpen, ExitCommTwiceThenOpenAgain) {
    ASSERT_EQ(open(), 1);
    dll().call("MSR_ExitComm");
    dll().call("MSR_ExitComm");
    EXPECT_EQ(dll().call("MSR_CommTest"), MSR_ERR_SEND);
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(comm_test(), MSR_OK);
}

// Opening the serial port while HID is selected: the HID link is closed
// first (it has nothing open here) and the port works.
TEST_F(SerialOpen, SerialAfterHidSelected) {
    EXPECT_EQ(dll().call("MSR_InitComm", "HID", 9600u), 0);
    ASSERT_EQ(open(), 1);
    EXPECT_EQ(comm_test(), MSR_OK);
}

// ------------------------------------------------------ the fault table ---

// Misbehaving devices against the polls: each row gives its code within a
// loose time, leaves the caller's guard bytes alone, and the link answers
// the next command. At 115200 baud t = 1 ms, so a poll may take
// 100 + 1024 ms.
class SerialFaults : public SerialOpen {
  protected:
    void SetUp() override {
        SerialOpen::SetUp();
        ASSERT_EQ(open(115200), 1) << port_;
    }
};

std::string hex(const tolvex::test::Bytes& b) {
    return hex(b.data(), b.size());
}

constexpr size_t kGuard = 8;
constexpr unsigned char kFill = 0xEE;

struct PollBuffers {
    unsigned char text[3][MSR_TRACK_TEXT_SIZE + kGuard];
    unsigned char raw[3][MSR_RAW_TRACK_SIZE + kGuard];
    PollBuffers() {
        std::memset(text, kFill, sizeof text);
        std::memset(raw, kFill, sizeof raw);
    }
    bool guards_intact() const {
        for (int i = 0; i < 3; ++i)
            for (size_t g = 0; g < kGuard; ++g)
                if (text[i][MSR_TRACK_TEXT_SIZE + g] != kFill ||
                    raw[i][MSR_RAW_TRACK_SIZE + g] != kFill)
                    return false;
        return true;
    }
};

TEST_F(SerialFaults, PollEndsWithinItsBudgetAndTheLinkGoesOn) {
    using namespace tolvex::test;
    const long long budget_ms = 100 + 1024;
    struct Case {
        const char* what;
        bool raw;          // MSR_Raw_Read, else MSR_Read
        std::string steps; // after the command's frame
        int want;
        long long min_ms, max_ms;
        bool vanishes;
        enum { none, xon_block, read_1024, raw_1024 } outputs = none;
    };
    const Bytes reply_1024 = padded_read_reply(1024);
    const Case cases[] = {
        {"ESC s then endless ESC", false, "reply 1b73; flood 3000 1b", MSR_ERR_RECEIVE, 0,
         budget_ms + 1500, false},
        {"endless tracks numbered 5", false, "reply 1b731b; flood 3000 051b", MSR_ERR_RECEIVE, 0,
         budget_ms + 1500, false},
        {"endless gap bytes before a raw block", true, "reply 1b73; flood 3000 00", MSR_ERR_RECEIVE,
         0, budget_ms + 1500, false},
        {"endless bytes before the closing ESC", true, "reply 1b733f; flood 3000 1c",
         MSR_ERR_RECEIVE, 0, budget_ms + 1500, false},
        // 90 ms between bytes is past the 21 ms allowed between two: the
        // header's receive ends it at once.
        {"slow device, 90 ms between bytes", false, "trickle 90 " + hex(padded_read_reply(376)),
         MSR_ERR_RECEIVE, 0, budget_ms + 1500, false},
        // Each byte well inside the 21 ms allowed between two bytes, yet the
        // reply would take 3 s.
        {"slow device, 3 ms between bytes", false, "trickle 3 " + hex(reply_1024), MSR_ERR_RECEIVE,
         budget_ms * 85 / 100, budget_ms + 1500, false},
        {"device vanishes mid-poll", true, "reply 1b731b010511; pause 100; vanish", MSR_ERR_RECEIVE,
         0, budget_ms + 1500, true},
        {"XON and XOFF inside raw data", true, "reply 1b731b02051113111341 3f1c1b30", MSR_OK, 0,
         budget_ms + 1500, false, Case::xon_block},
        {"a read reply of 1024 bytes", false, "reply " + hex(reply_1024), MSR_OK, 0,
         budget_ms + 1500, false, Case::read_1024},
        {"a read reply of 1025 bytes", false, "reply " + hex(padded_read_reply(1025)),
         MSR_ERR_RECEIVE, 0, budget_ms + 1500, false},
        {"a raw reply of 1024 bytes", true, "reply " + hex(padded_raw_reply(1024)), MSR_OK, 0,
         budget_ms + 1500, false, Case::raw_1024},
        {"a raw reply of 1025 bytes", true, "reply " + hex(padded_raw_reply(1025)), MSR_ERR_RECEIVE,
         0, budget_ms + 1500, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PollBuffers b;
        int result;
        double took;
        // A trickle proves the budget only if the peer kept its pace: on a
        // loaded machine it may oversleep past the 21 ms allowed between
        // two bytes, which ends the poll early for another reason. Such a
        // run is made again.
        for (int attempt = 1;; ++attempt) {
            peer_.steps(std::string("expect ") + (c.raw ? "1b6d; " : "1b72; ") + c.steps);
            ASSERT_EQ(dll().call(c.raw ? "MSR_Raw_Read" : "MSR_Read"), MSR_OK);
            b = PollBuffers();
            const auto first = std::chrono::steady_clock::now();
            do {
                const auto start = std::chrono::steady_clock::now();
                result = c.raw ? dll().call("MSR_Get_RawRead_Data", b.raw[0], b.raw[1], b.raw[2])
                               : dll().call("MSR_Get_Read_Data", b.text[0], b.text[1], b.text[2]);
                took = ms_since(start);
            } while (result == MSR_NO_REPLY_YET && ms_since(first) < 5000);
            if (took >= c.min_ms || attempt == 3)
                break;
            peer_.steps("pause 1");
            EXPECT_EQ(peer_.check(), "ok");
            const std::string gap = peer_.ask("gap");
            if (gap.size() < 5 || std::atoi(gap.c_str() + 4) < 21)
                break;
            Sleep(50);
        }
        EXPECT_EQ(result, c.want);
        EXPECT_GE(took, c.min_ms);
        EXPECT_LE(took, c.max_ms);
        EXPECT_TRUE(b.guards_intact());
        if (c.outputs == Case::xon_block) {
            EXPECT_EQ(hex(b.raw[1], 6), "051113111341");
        }
        if (c.outputs == Case::raw_1024) {
            for (int t = 0; t < 3; ++t) {
                const Bytes want = block(uint8_t(t + 1));
                EXPECT_EQ(hex(b.raw[t], MSR_RAW_TRACK_SIZE),
                          hex(Bytes(want.begin() + 2, want.end())));
            }
        }
        if (c.outputs == Case::read_1024) {
            EXPECT_EQ(hex(b.text[0], MSR_TRACK_TEXT_SIZE), hex(join(padded_read_text(1024), {0})));
        }
        if (c.vanishes) {
            EXPECT_EQ(peer_.check(), "ok");
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(dll().call("MSR_CommTest"), MSR_ERR_SEND) << "the device is gone";
            EXPECT_LE(ms_since(start), 1500);
            dll().call("MSR_ExitComm");
            ASSERT_EQ(open(115200), 1) << "the device is back";
        } else {
            // A new script ends a flood or trickle; its last bytes are given
            // time to reach the port's queue, which the next send empties.
            peer_.steps("pause 1");
            EXPECT_EQ(peer_.check(), "ok");
            Sleep(50);
        }
        EXPECT_EQ(comm_test(), MSR_OK) << "the next command";
    }
}

} // namespace
