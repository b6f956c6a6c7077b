#include "hid/report_descriptor.h"

namespace tolvex::report_descriptor {

namespace {

// Item types and tags of the short items that matter here.
constexpr uint8_t type_main = 0;
constexpr uint8_t type_global = 1;
constexpr uint8_t tag_input = 0x8;
constexpr uint8_t tag_output = 0x9;
constexpr uint8_t tag_feature = 0xB;
constexpr uint8_t tag_report_size = 0x7;
constexpr uint8_t tag_report_id = 0x8;
constexpr uint8_t tag_report_count = 0x9;
constexpr uint8_t tag_push = 0xA;
constexpr uint8_t tag_pop = 0xB;
constexpr uint8_t long_item = 0xFE;
constexpr int max_depth = 16;
constexpr uint64_t max_bits = 65534ull * 8; // one byte is left for the ID

struct Globals {
    uint32_t report_size;
    uint32_t report_count;
    uint32_t report_id;
};

uint16_t bytes_of(uint64_t bits) {
    const uint64_t n = (bits + 7) / 8 + 1;
    return static_cast<uint16_t>(n > 65535 ? 65535 : n);
}

} // namespace

bool parse(const uint8_t* descriptor, size_t size, Lengths* out) {
    if (descriptor == nullptr && size != 0)
        return false;
    // Data bits per kind (input, output, feature) and report ID; `seen`
    // marks a kind that has any main item at all.
    uint64_t bits[3][256] = {};
    bool seen[3] = {false, false, false};
    bool ids = false;
    Globals g = {0, 0, 0};
    Globals stack[max_depth];
    int depth = 0;

    size_t i = 0;
    while (i < size) {
        const uint8_t prefix = descriptor[i++];
        if (prefix == long_item) {
            if (size - i < 2)
                return false;
            const size_t data_size = descriptor[i];
            i += 2;
            if (size - i < data_size)
                return false;
            i += data_size;
            continue;
        }
        const size_t data_size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (size - i < data_size)
            return false;
        uint32_t value = 0;
        for (size_t b = 0; b < data_size; ++b)
            value |= static_cast<uint32_t>(descriptor[i + b]) << (8 * b);
        i += data_size;
        const uint8_t type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;

        if (type == type_global) {
            switch (tag) {
            case tag_report_size:
                g.report_size = value;
                break;
            case tag_report_count:
                g.report_count = value;
                break;
            case tag_report_id:
                if (value == 0 || value > 255)
                    return false;
                g.report_id = value;
                ids = true;
                break;
            case tag_push:
                if (depth == max_depth)
                    return false;
                stack[depth++] = g;
                break;
            case tag_pop:
                if (depth == 0)
                    return false;
                g = stack[--depth];
                break;
            default:
                break;
            }
        } else if (type == type_main) {
            int kind = -1;
            if (tag == tag_input)
                kind = 0;
            else if (tag == tag_output)
                kind = 1;
            else if (tag == tag_feature)
                kind = 2;
            if (kind >= 0) {
                uint64_t& b = bits[kind][g.report_id];
                b += static_cast<uint64_t>(g.report_size) * g.report_count;
                if (b > max_bits)
                    b = max_bits;
                seen[kind] = true;
            }
        }
    }

    uint16_t longest[3] = {0, 0, 0};
    for (int k = 0; k < 3; ++k) {
        if (!seen[k])
            continue;
        for (int id = 0; id < 256; ++id) {
            const uint16_t n = bytes_of(bits[k][id]);
            if (bits[k][id] != 0 && n > longest[k])
                longest[k] = n;
        }
        // Reports of this kind exist but carry no data bits: the report
        // is the ID byte alone.
        if (longest[k] == 0)
            longest[k] = 1;
    }
    out->input = longest[0];
    out->output = longest[1];
    out->feature = longest[2];
    out->uses_report_ids = ids;
    return true;
}

} // namespace tolvex::report_descriptor
