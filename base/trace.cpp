// The trace writer: formats each channel event into a line and hands it to
// the file or the callback the host chose. Only runs while a trace is on;
// the channel's hooks (trace.h) never reach it otherwise.
#include "base/trace.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "base/trace_file.h"
#include "base/wipe.h"

namespace tolvex::trace {

namespace {

// Longest line: the prefix, then " xx" for each byte of a 1024-byte block.
constexpr uint32_t line_size = 64 + 3 * 1024;

uint64_t now_us() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

} // namespace

// Made on the first start, kept until the tracer goes: a trace never
// allocates while it runs.
struct Tracer::State {
    std::mutex mutex; // guards everything below
    std::FILE* file = nullptr;
    LineFn line_fn = nullptr;
    void* line_context = nullptr;
    int flags = 0;
    uint64_t start_us = 0;
    char line[line_size];
};

struct Writer {
    static void write_event(Tracer& t, bool is_sent, const uint8_t* bytes, uint32_t count,
                            bool ok) {
        if (count == 0)
            return;
        Tracer::State& s = *t.state_;
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.file == nullptr && s.line_fn == nullptr)
            return;
        const bool mask = (s.flags & flag_data) == 0 && t.card_data_.load() > 0;
        // A frame carrying card data keeps its ESC and command byte.
        format_line(s.line, sizeof s.line, now_us(), s.start_us, is_sent, bytes, count, ok, mask,
                    is_sent ? 2 : 0);
        if (s.file != nullptr) {
            std::fputs(s.line, s.file);
            std::fputc('\n', s.file);
            std::fflush(s.file);
        } else {
            s.line_fn(s.line_context, s.line);
        }
        // A line with card data in full goes once written.
        if (t.card_data_.load() > 0 && !mask)
            wipe(s.line, std::strlen(s.line));
    }

    // Ends whatever trace runs; the lock is held.
    static void stop_locked(Tracer& t) {
        t.sink_.store(nullptr, std::memory_order_release);
        Tracer::State& s = *t.state_;
        if (s.file != nullptr)
            std::fclose(s.file);
        s.file = nullptr;
        s.line_fn = nullptr;
        s.line_context = nullptr;
    }

    // The state, made on first use; null when it cannot be had.
    static Tracer::State* state(Tracer& t) {
        if (t.state_ == nullptr)
            t.state_ = new (std::nothrow) Tracer::State;
        return t.state_;
    }
};

Tracer::~Tracer() {
    if (state_ != nullptr) {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            Writer::stop_locked(*this);
        }
        delete state_;
    }
}

bool Tracer::to_file(const char* path, int flags) {
    State* s = Writer::state(*this);
    if (s == nullptr)
        return path == nullptr;
    std::lock_guard<std::mutex> lock(s->mutex);
    Writer::stop_locked(*this);
    if (path == nullptr)
        return true;
    s->file = open_trace_file(path);
    if (s->file == nullptr)
        return false;
    // Card data in full goes straight to the file, not through a stdio
    // buffer that would keep it after the line has been written.
    if ((flags & flag_data) != 0)
        std::setvbuf(s->file, nullptr, _IONBF, 0);
    s->flags = flags;
    s->start_us = now_us();
    sink_.store(&Writer::write_event, std::memory_order_release);
    return true;
}

bool Tracer::to_callback(LineFn fn, void* context, int flags) {
    State* s = Writer::state(*this);
    if (s == nullptr)
        return fn == nullptr;
    std::lock_guard<std::mutex> lock(s->mutex);
    Writer::stop_locked(*this);
    if (fn == nullptr)
        return true;
    s->line_fn = fn;
    s->line_context = context;
    s->flags = flags;
    s->start_us = now_us();
    sink_.store(&Writer::write_event, std::memory_order_release);
    return true;
}

Tracer default_trace;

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
