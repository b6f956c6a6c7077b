// Serial ports on a system without a known way to list them: none. Ports
// can still be opened by name.
#include "link/port_list.h"

namespace tolvex::port_list {

bool list(Found, void*) {
    return false;
}

void set_roots(const char*, const char*) {}

} // namespace tolvex::port_list
