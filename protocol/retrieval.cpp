#include "protocol/protocol.h"
// placeholder until the protocol lands
namespace tolvex::protocol {
int get_write_erase_status() { return -1; }
int get_read_data(char*, char*, char*) { return -1; }
int get_raw_read_data(uint8_t*, uint8_t*, uint8_t*) { return -1; }
} // namespace tolvex::protocol
