// Link control: the one device link of the process and its transport.
#pragma once

#include <cstdint>

namespace tolvex {

// Copies the version text and a NUL into buf; the number of characters.
int link_version(char* buf);
// 1 when the link is open, 0 when opening failed.
int link_open(const char* port_name, uint32_t baud_rate);
void link_close();

} // namespace tolvex
