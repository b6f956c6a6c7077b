#include "protocol/protocol.h"
// placeholder until the protocol lands
namespace tolvex::protocol {
int write_tracks(const char*, const char*, const char*) { return -1; }
int raw_write_tracks(uint8_t*, uint8_t*, uint8_t*) { return -1; }
} // namespace tolvex::protocol
