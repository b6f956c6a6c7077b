// The device's command protocol: ESC command frames, the single-shot
// commands, card writing and the retrieval of read, write and erase results.
// Every function here returns the result code of its export, the public
// MSR_ constants of tolvex.h, and uses only the byte channel it is given
// (link/channel.h): the default link's for the MSR_ exports, a link's own
// for the tolvex_ calls on a link. The frame limits are the header's too
// (MSR_WRITE_TEXT_MAX, MSR_RAW_WRITE_MAX).
#pragma once

#include <cstdint>

#include "tolvex.h"

namespace tolvex {
struct Channel;
}

namespace tolvex::protocol {

// Send-only commands (frame ESC, command byte[, low byte of param]).
int send_only(Channel& ch, uint8_t command);
int send_only(Channel& ch, uint8_t command, int param);

int comm_test(Channel& ch);
int ram_test(Channel& ch);
int set_leading_zero(Channel& ch, int track13, int track2);
int check_leading_zero(Channel& ch, int* track13, int* track2);
int select_bpi(Channel& ch, int bpi);
int set_bpc(Channel& ch, int track1, int track2, int track3);
int set_hico(Channel& ch);
int set_loco(Channel& ch);
int get_co_status(Channel& ch, uint8_t* status);
int get_device_model(Channel& ch, uint8_t* model);
int get_firmware_version(Channel& ch, uint8_t* version);

int write_tracks(Channel& ch, const char* track1, const char* track2, const char* track3);
int raw_write_tracks(Channel& ch, uint8_t* raw1, uint8_t* raw2, uint8_t* raw3);

int get_write_erase_status(Channel& ch);
int get_read_data(Channel& ch, char* track1, char* track2, char* track3);
int get_raw_read_data(Channel& ch, uint8_t* raw1, uint8_t* raw2, uint8_t* raw3);

// Command bytes of the send-only commands.
enum : uint8_t {
    cmd_reset = 0x61,
    cmd_read = 0x72,
    cmd_raw_read = 0x6D,
    cmd_erase = 0x63,
    cmd_all_led_off = 0x81,
    cmd_all_led_on = 0x82,
    cmd_green_led_on = 0x83,
    cmd_yellow_led_on = 0x84,
    cmd_red_led_on = 0x85,
    cmd_sensor_test = 0x86,
};

// Command bytes of the commands that read a reply, and of the card writes.
enum : uint8_t {
    cmd_comm_test = 0x65, // "e", answered ESC "y"
    cmd_ram_test = 0x87,
    cmd_set_leading_zero = 0x7A,     // "z"
    cmd_check_leading_zero = 0x6C,   // "l"
    cmd_select_bpi = 0x62,           // "b"
    cmd_set_bpc = 0x6F,              // "o"
    cmd_set_hico = 0x78,             // "x"
    cmd_set_loco = 0x79,             // "y"
    cmd_get_co_status = 0x64,        // "d"
    cmd_get_device_model = 0x74,     // "t"
    cmd_get_firmware_version = 0x76, // "v"
    cmd_write = 0x77,                // "w"
    cmd_raw_write = 0x6E,            // "n"
};

} // namespace tolvex::protocol
