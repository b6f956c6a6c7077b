// One link's state of a transport, driven through the transport's table
// (base/transport.h) as link control drives it, with the channel's 1 / 0
// for the operations that give a status. The tests of a transport reach it
// this way only: the table is the transport's whole surface.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "base/transport.h"

namespace tolvex::test {

struct TransportCalls {
    const Transport& table;
    void* self; // the link's state of this transport (a SerialLink, a HidLink)

    // A serial port's name and rate, or a HID device's path (null: the last
    // reader present).
    int open(const char* name, uint32_t baud_rate = 0) const {
        OpenTarget target;
        target.name = name;
        target.baud_rate = baud_rate;
        return status_flag(table.open(self, target));
    }
    void close() const { table.close(self); }
    int send(uint32_t count, const uint8_t* bytes) const {
        return status_flag(table.send(self, count, bytes));
    }
    int receive(uint32_t count, uint8_t* dest, uint32_t wait_limit_ms = no_wait_limit) const {
        return status_flag(table.receive(self, count, dest, wait_limit_ms));
    }
    int pending() const { return table.pending(self); }
    uint32_t byte_ms() const { return table.byte_ms(self); }
};

} // namespace tolvex::test
