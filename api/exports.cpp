// The exported C surface: thin entry points into the subsystems. Nothing
// here may let an exception out: the code below the exports neither
// allocates nor throws, except the device listing, which is caught.
#define TOLVEX_BUILDING 1
#include "tolvex.h"

#include "api/device_list.h"
#include "api/device_watch.h"
#include "api/open_record.h"
#include "base/trace.h"
#include "codec/track_codec.h"
#include "link/link_control.h"
#include "protocol/protocol.h"

namespace p = tolvex::protocol;

namespace {

// The default link's channel: every MSR_ command runs on it.
tolvex::Channel& dc() {
    return tolvex::default_link().channel;
}

} // namespace

extern "C" {

int TOLVEX_CALL MSR_GetDLL_Ver(char* buf) {
    return tolvex::link_version(buf);
}
unsigned int TOLVEX_CALL tolvex_version(void) {
    return (unsigned(TOLVEX_VERSION_MAJOR) << 16) | (unsigned(TOLVEX_VERSION_MINOR) << 8) |
           unsigned(TOLVEX_VERSION_PATCH);
}
int TOLVEX_CALL MSR_InitComm(const char* port_name, unsigned int baud_rate) {
    tolvex::open_record::default_opened();
    return tolvex::link_open(port_name, baud_rate);
}
void TOLVEX_CALL MSR_ExitComm(void) {
    tolvex::link_close();
}

int TOLVEX_CALL MSR_Reset(void) {
    return p::send_only(dc(), p::cmd_reset);
}
int TOLVEX_CALL MSR_Read(void) {
    return p::send_only(dc(), p::cmd_read);
}
int TOLVEX_CALL MSR_Raw_Read(void) {
    return p::send_only(dc(), p::cmd_raw_read);
}
int TOLVEX_CALL MSR_Erase(int tracks) {
    return p::send_only(dc(), p::cmd_erase, tracks);
}
int TOLVEX_CALL MSR_All_LED_Off(void) {
    return p::send_only(dc(), p::cmd_all_led_off);
}
int TOLVEX_CALL MSR_All_LED_On(void) {
    return p::send_only(dc(), p::cmd_all_led_on);
}
int TOLVEX_CALL MSR_Green_LED_On(void) {
    return p::send_only(dc(), p::cmd_green_led_on);
}
int TOLVEX_CALL MSR_Yellow_LED_On(void) {
    return p::send_only(dc(), p::cmd_yellow_led_on);
}
int TOLVEX_CALL MSR_Red_LED_On(void) {
    return p::send_only(dc(), p::cmd_red_led_on);
}
int TOLVEX_CALL MSR_Sensor_Test(void) {
    return p::send_only(dc(), p::cmd_sensor_test);
}

int TOLVEX_CALL MSR_CommTest(void) {
    return p::comm_test(dc());
}
int TOLVEX_CALL MSR_Ram_Test(void) {
    return p::ram_test(dc());
}
int TOLVEX_CALL MSR_Set_Leading_Zero(int track13, int track2) {
    return p::set_leading_zero(dc(), track13, track2);
}
int TOLVEX_CALL MSR_Check_Leading_Zero(int* track13, int* track2) {
    return p::check_leading_zero(dc(), track13, track2);
}
int TOLVEX_CALL MSR_Select_BPI(int bpi) {
    return p::select_bpi(dc(), bpi);
}
int TOLVEX_CALL MSR_Set_BPC(int track1, int track2, int track3) {
    return p::set_bpc(dc(), track1, track2, track3);
}
int TOLVEX_CALL MSR_Set_HiCo(void) {
    return p::set_hico(dc());
}
int TOLVEX_CALL MSR_Set_LoCo(void) {
    return p::set_loco(dc());
}
int TOLVEX_CALL MSR_Get_CoStatus(unsigned char* status) {
    return p::get_co_status(dc(), status);
}
int TOLVEX_CALL MSR_Get_Device_Model(unsigned char* model) {
    return p::get_device_model(dc(), model);
}
int TOLVEX_CALL MSR_Get_Firmware_Version(unsigned char* version) {
    return p::get_firmware_version(dc(), version);
}

int TOLVEX_CALL MSR_Write(const char* track1, const char* track2, const char* track3) {
    return p::write_tracks(dc(), track1, track2, track3);
}
int TOLVEX_CALL MSR_Raw_Write(unsigned char* raw1, unsigned char* raw2, unsigned char* raw3) {
    return p::raw_write_tracks(dc(), raw1, raw2, raw3);
}

int TOLVEX_CALL MSR_Get_Write_Erase_Status(void) {
    return p::get_write_erase_status(dc());
}
int TOLVEX_CALL MSR_Get_Read_Data(char* track1, char* track2, char* track3) {
    return p::get_read_data(dc(), track1, track2, track3);
}
int TOLVEX_CALL MSR_Get_RawRead_Data(unsigned char* raw1, unsigned char* raw2,
                                     unsigned char* raw3) {
    return p::get_raw_read_data(dc(), raw1, raw2, raw3);
}

int TOLVEX_CALL MSR_DecodeTrack(char* text, const unsigned char* raw, int width, int parity,
                                int start_sentinel, int end_sentinel) {
    return tolvex::codec::decode_track(text, raw, width, parity, start_sentinel, end_sentinel);
}
int TOLVEX_CALL get_trackbyte(int width, int parity) {
    return tolvex::codec::get_trackbyte(width, parity);
}
int TOLVEX_CALL MSR_EncodeTrack(const char* text, unsigned char* raw, int width, int parity,
                                int start_sentinel, int end_sentinel) {
    return tolvex::codec::encode_track(text, raw, width, parity, start_sentinel, end_sentinel);
}

int TOLVEX_CALL tolvex_list_devices(tolvex_device_info* devices, int capacity) {
    // Listing collects names in the standard library's containers; an
    // allocation failure must not cross the export.
    try {
        return tolvex::list_devices(devices, nullptr, capacity);
    } catch (...) {
        return 0;
    }
}
int TOLVEX_CALL tolvex_list_device_entries(tolvex_device_entry* entries, int capacity) {
    try {
        return tolvex::list_devices(nullptr, entries, capacity);
    } catch (...) {
        return 0;
    }
}
int TOLVEX_CALL tolvex_last_open_error(char* text, int text_size) {
    return tolvex::open_record::last_open_error(text, text_size);
}
int TOLVEX_CALL tolvex_open_hid(const char* path) {
    tolvex::open_record::default_opened();
    return tolvex::link_open_hid(path);
}

namespace {
// The host's callback, behind the trace writer's plain function pointer.
tolvex_trace_fn host_trace_fn = nullptr;
void to_host(void* context, const char* line) {
    host_trace_fn(context, line);
}
} // namespace

int TOLVEX_CALL tolvex_trace_file(const char* path, int flags) {
    return tolvex::trace::default_tracer().to_file(path, flags) ? 1 : 0;
}
int TOLVEX_CALL tolvex_trace_callback(tolvex_trace_fn fn, void* context, int flags) {
    if (fn == nullptr)
        return tolvex::trace::default_tracer().to_callback(nullptr, nullptr, 0) ? 1 : 0;
    host_trace_fn = fn;
    return tolvex::trace::default_tracer().to_callback(&to_host, context, flags) ? 1 : 0;
}

} // extern "C"

extern "C" {

int TOLVEX_CALL tolvex_watch_start(tolvex_watch_fn fn, void* context) {
    return tolvex::watch::start(fn, context);
}
void TOLVEX_CALL tolvex_watch_stop(void) {
    tolvex::watch::stop();
}

} // extern "C"
