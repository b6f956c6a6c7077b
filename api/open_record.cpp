#include "api/open_record.h"

#include "base/open_error.h"
#include "link/link_control.h"

#include <cstdio>

namespace tolvex::open_record {

namespace {

// This thread's last tolvex_open, while it is this thread's latest open.
struct Record {
    bool latest = false;
    int code = 0;
    char text[512] = "";
};
thread_local Record record;

} // namespace

void link_opened(int code, const char* text) noexcept {
    record.latest = true;
    record.code = code;
    std::snprintf(record.text, sizeof record.text, "%s", text);
}

void default_opened() noexcept {
    record.latest = false;
}

int last_open_error(char* text, int text_size) noexcept {
    if (!record.latest)
        return open_error(link_last_open_status(), link_last_open_name(), text, text_size);
    if (text != nullptr && text_size > 0)
        std::snprintf(text, static_cast<size_t>(text_size), "%s", record.text);
    return record.code;
}

} // namespace tolvex::open_record
