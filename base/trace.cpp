// The trace writer: formats each channel event into a line and hands it to
// the file or the callback the host chose. Only runs while a trace is on;
// the channel's hooks (trace.h) never reach it otherwise.
#include "base/trace.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/wipe.h"

namespace tolvex::trace {

namespace {

// Longest line: the prefix, then " xx" for each byte of a 512-byte frame.
constexpr uint32_t line_size = 64 + 3 * 1024;

std::mutex state_mutex; // guards everything below
std::FILE* file = nullptr;
LineFn line_fn = nullptr;
void* line_context = nullptr;
int trace_flags = 0;
uint64_t start_us = 0;
char line[line_size];

uint64_t now_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void write_event(bool is_sent, const uint8_t* bytes, uint32_t count, bool ok) {
    if (count == 0)
        return;
    std::lock_guard<std::mutex> lock(state_mutex);
    if (file == nullptr && line_fn == nullptr)
        return;
    const bool mask = (trace_flags & flag_data) == 0 && card_data.load() > 0;
    // A frame carrying card data keeps its ESC and command byte.
    format_line(line, sizeof line, now_us(), start_us, is_sent, bytes, count, ok, mask,
                is_sent ? 2 : 0);
    if (file != nullptr) {
        std::fputs(line, file);
        std::fputc('\n', file);
        std::fflush(file);
    } else {
        line_fn(line_context, line);
    }
    // A line with card data in full goes once written.
    if (card_data.load() > 0 && !mask)
        wipe(line, std::strlen(line));
}

// Ends whatever trace runs; the lock is held.
void stop_locked() {
    sink.store(nullptr, std::memory_order_release);
    if (file != nullptr)
        std::fclose(file);
    file = nullptr;
    line_fn = nullptr;
    line_context = nullptr;
}

} // namespace

bool to_file(const char* path, int flags) {
    std::lock_guard<std::mutex> lock(state_mutex);
    stop_locked();
    if (path == nullptr)
        return true;
    file = std::fopen(path, "w");
    if (file == nullptr)
        return false;
    // Card data in full goes straight to the file, not through a stdio
    // buffer that would keep it after the line has been written.
    if ((flags & flag_data) != 0)
        std::setvbuf(file, nullptr, _IONBF, 0);
    trace_flags = flags;
    start_us = now_us();
    sink.store(&write_event, std::memory_order_release);
    return true;
}

bool to_callback(LineFn fn, void* context, int flags) {
    std::lock_guard<std::mutex> lock(state_mutex);
    stop_locked();
    if (fn == nullptr)
        return true;
    line_fn = fn;
    line_context = context;
    trace_flags = flags;
    start_us = now_us();
    sink.store(&write_event, std::memory_order_release);
    return true;
}

void format_line(char* out, uint32_t size, uint64_t now, uint64_t start, bool is_sent,
                 const uint8_t* bytes, uint32_t count, bool ok, bool mask, uint32_t keep) {
    if (size == 0)
        return;
    const uint64_t us = now >= start ? now - start : 0;
    int n = std::snprintf(
        out, size, "%llu.%06llu %s %u", static_cast<unsigned long long>(us / 1000000),
        static_cast<unsigned long long>(us % 1000000), is_sent ? "send" : "recv", count);
    if (n < 0 || static_cast<uint32_t>(n) >= size)
        return;
    uint32_t used = static_cast<uint32_t>(n);
    auto put = [&](const char* s) {
        while (*s != '\0' && used + 1 < size)
            out[used++] = *s++;
        out[used] = '\0';
    };
    if (!ok) {
        put(is_sent ? ": failed" : ": nothing (gave up)");
        return;
    }
    put(":");
    const uint32_t shown = mask ? (keep < count ? keep : count) : count;
    static const char digits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < shown && bytes != nullptr; ++i) {
        const char hex[4] = {' ', digits[bytes[i] >> 4], digits[bytes[i] & 15], '\0'};
        put(hex);
    }
    if (mask && shown < count) {
        char rest[48];
        std::snprintf(rest, sizeof rest, " [%u bytes of card data]", count - shown);
        put(rest);
    }
}

} // namespace tolvex::trace
