#include "hid/hid_link.h"
// placeholder until the HID transport lands: no device is ever found
namespace tolvex {
int hid_link_start() { return 2; }
int hid_link_stop() { return 0; }
int hid_send(uint32_t, const uint8_t*) { return 0; }
int hid_receive(uint32_t, uint8_t*) { return 0; }
int hid_pending() { return 0; }
} // namespace tolvex
