// Report lengths from a HID report descriptor, for platforms that hand out
// the descriptor instead of the lengths (Linux hidraw). Portable.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvex::report_descriptor {

struct Lengths {
    // The largest report of each kind in bytes, counted as Windows counts
    // them: one byte for the report ID (also when the device uses none) plus
    // the report's data bits rounded up to whole bytes. 0 when the
    // descriptor has no report of that kind. Saturates at 65535.
    uint16_t input;
    uint16_t output;
    uint16_t feature;
    // true when the descriptor declares report IDs: reports then carry their
    // ID in byte 0 on every platform; without them Linux leaves byte 0 out.
    bool uses_report_ids;
};

// Sums Report Size x Report Count of every Input, Output and Feature item per
// kind and report ID, following Push and Pop of the global state. false, with
// `out` unchanged, for a descriptor that ends inside an item, pushes too
// deep, pops what it never pushed, or names a report ID outside 1 to 255.
bool parse(const uint8_t* descriptor, size_t size, Lengths* out);

} // namespace tolvex::report_descriptor
