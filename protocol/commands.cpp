#include "protocol/protocol.h"
// placeholder until the protocol lands
namespace tolvex::protocol {
int send_only(uint8_t) { return -1; }
int send_only(uint8_t, int) { return -1; }
int comm_test() { return -1; }
int ram_test() { return -1; }
int set_leading_zero(int, int) { return -1; }
int check_leading_zero(int*, int*) { return -1; }
int select_bpi(int) { return -1; }
int set_bpc(int, int, int) { return -1; }
int set_hico() { return -1; }
int set_loco() { return -1; }
int get_co_status(uint8_t*) { return -1; }
int get_device_model(uint8_t*) { return -1; }
int get_firmware_version(uint8_t*) { return -1; }
} // namespace tolvex::protocol
