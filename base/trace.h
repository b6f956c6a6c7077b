// The trace of a link: every frame sent and every reply block received,
// with times and hex, written to a file or handed to a host's callback
// (tolvex_trace_file, tolvex_trace_callback for the default link,
// tolvex_link_trace_file, tolvex_link_trace_callback for a link). Off by
// default. The channel's hooks are inline and cost one atomic load while it
// is off; the writer (trace.cpp) installs itself as the sink when a trace
// starts.
//
// Card data (track characters, raw blocks, texts being written) shows as
// its length only unless the trace was started with the data flag. The
// protocol marks the sends and receives that carry it with a CardData
// guard around them.
#pragma once

#include <atomic>
#include <cstdint>

namespace tolvex::trace {

class Tracer;

// sent: a block went out (ok) or failed; received: a receive of `count`
// bytes gave them (ok: `bytes` holds them) or gave up.
using Sink = void (*)(Tracer& tracer, bool sent, const uint8_t* bytes, uint32_t count, bool ok);

// Line consumer of a callback trace: `line` has no newline.
using LineFn = void (*)(void* context, const char* line);

// Trace flag: card data in full.
constexpr int flag_data = 1;

// The trace of one link: off until a trace starts, and then the file or the
// callback its lines go to. Each link has its own; the default link's is
// default_tracer(). The hooks cost one atomic load while it is off.
class Tracer {
  public:
    constexpr Tracer() = default;
    ~Tracer();
    Tracer(const Tracer&) = delete;
    Tracer& operator=(const Tracer&) = delete;

    void sent(const uint8_t* bytes, uint32_t count, bool ok) {
        if (Sink s = sink_.load(std::memory_order_acquire))
            s(*this, true, bytes, count, ok);
    }
    void received(const uint8_t* bytes, uint32_t count, bool ok) {
        if (Sink s = sink_.load(std::memory_order_acquire))
            s(*this, false, bytes, count, ok);
    }
    bool on() const { return sink_.load(std::memory_order_relaxed) != nullptr; }

    // Starts a trace into the file at `path` (created or truncated), or
    // stops the trace when path is null. false when the file cannot be
    // opened; the trace that ran before stays off then.
    bool to_file(const char* path, int flags);
    // Starts a trace into `fn` (called on the thread that runs the
    // command), or stops it when fn is null.
    bool to_callback(LineFn fn, void* context, int flags);

  private:
    friend class CardData;
    friend struct Writer;
    std::atomic<Sink> sink_{nullptr};
    std::atomic<int> card_data_{0}; // > 0 inside a CardData guard
    // The writer's state (trace.cpp), made when a trace first starts.
    struct State;
    State* state_ = nullptr;
};

// The default link's trace (tolvex_trace_file, tolvex_trace_callback).
// Constant-initialised: in place before any code of the library runs.
extern Tracer default_trace;
inline Tracer& default_tracer() {
    return default_trace;
}

// Marks the channel operations within its scope as carrying card data.
class CardData {
  public:
    explicit CardData(Tracer& t) : tracer_(t), on_(t.on()) {
        if (on_)
            tracer_.card_data_.fetch_add(1, std::memory_order_relaxed);
    }
    ~CardData() {
        if (on_)
            tracer_.card_data_.fetch_sub(1, std::memory_order_relaxed);
    }
    CardData(const CardData&) = delete;
    CardData& operator=(const CardData&) = delete;

  private:
    Tracer& tracer_;
    bool on_;
};

// Formats one trace line (no newline) into `line` (size bytes): the seconds
// since `start_us` (steady-clock microseconds), the direction, the count,
// then the bytes in hex or, when `mask` is set, only the first `keep` bytes
// and the length of the rest. Portable, for the writer and its tests.
void format_line(char* line, uint32_t size, uint64_t now_us, uint64_t start_us, bool sent,
                 const uint8_t* bytes, uint32_t count, bool ok, bool mask, uint32_t keep);

} // namespace tolvex::trace
