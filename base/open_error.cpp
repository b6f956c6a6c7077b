#include "base/open_error.h"

#include "base/os_text.h"

#include <cstdio>

namespace tolvex {

int open_error(const Status& s, const char* name, char* text, int text_size) {
    if (text != nullptr && text_size > 0) {
        const size_t size = static_cast<size_t>(text_size);
        if (s.ok()) {
            text[0] = '\0';
        } else if (s.os_error != 0) {
            char os[160];
            os_text(s.os_error, os, sizeof os);
            std::snprintf(text, size, "open%s%s: %s", name[0] != '\0' ? " " : "", name, os);
        } else {
            std::snprintf(text, size, "open%s%s: %s", name[0] != '\0' ? " " : "", name, s.reason);
        }
    }
    if (s.ok())
        return 0;
    return s.os_error != 0 ? s.os_error : -1;
}

} // namespace tolvex
