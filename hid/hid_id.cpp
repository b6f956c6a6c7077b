#include "hid/hid_id.h"

namespace tolvex::hid_id {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads hexadecimal digits from text[*i] up to `end` or a character that is
// not one; false when there are none or the value passes `limit`.
bool field(const char* text, size_t end, size_t* i, uint32_t limit, uint32_t* value) {
    uint32_t v = 0;
    size_t n = 0;
    while (*i < end) {
        const int d = hex_digit(text[*i]);
        if (d < 0)
            break;
        if (v > (limit - static_cast<uint32_t>(d)) / 16)
            return false;
        v = v * 16 + static_cast<uint32_t>(d);
        ++*i;
        ++n;
    }
    *value = v;
    return n > 0;
}

} // namespace

bool parse(const char* text, size_t size, uint16_t* vendor_id, uint16_t* product_id) {
    static const char key[] = "HID_ID=";
    const size_t key_len = sizeof key - 1;
    size_t line = 0;
    while (line < size) {
        size_t end = line;
        while (end < size && text[end] != '\n')
            ++end;
        bool match = end - line >= key_len;
        for (size_t k = 0; match && k < key_len; ++k)
            match = text[line + k] == key[k];
        if (match) {
            size_t i = line + key_len;
            uint32_t bus = 0, vendor = 0, product = 0;
            if (!field(text, end, &i, 0xFFFFFFFFu, &bus) || i >= end || text[i++] != ':')
                return false;
            if (!field(text, end, &i, 0xFFFFu, &vendor) || i >= end || text[i++] != ':')
                return false;
            if (!field(text, end, &i, 0xFFFFu, &product) || i != end)
                return false;
            *vendor_id = static_cast<uint16_t>(vendor);
            *product_id = static_cast<uint16_t>(product);
            return true;
        }
        line = end + 1;
    }
    return false;
}

} // namespace tolvex::hid_id
