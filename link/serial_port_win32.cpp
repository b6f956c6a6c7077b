#include "link/serial_port.h"
// placeholder until the serial backend lands
namespace tolvex::serial_port {
bool open(const char*, const Settings&) { return false; }
void close() {}
bool purge() { return false; }
bool write(const uint8_t*, uint32_t) { return false; }
bool read(uint8_t*, uint32_t) { return false; }
int pending() { return -1; }
} // namespace tolvex::serial_port
