// What the link benchmarks share: the card the emulated reader holds, the
// polling of a retrieval export, one card read of each kind, and the
// reporting of a measured give-up time next to the deadline it is held to.
#pragma once

#include "emu/device.h"
#include "tolvex.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace link_bench {

using Clock = std::chrono::steady_clock;

inline const char* const kCardText[3] = {
    "%B4000001234567899^TOLVEX/BENCH^2912101?",
    ";4000001234567899=2912101?",
    ";011234567890123456789=1234?",
};

// The card above; false when a text does not fit its track.
inline bool make_card(tolvex::emu::Card& card) {
    for (int i = 0; i < 3; ++i) {
        if (!tolvex::emu::track_from_text(i + 1, kCardText[i], card.tracks[i]))
            return false;
    }
    return true;
}

inline double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Calls a retrieval export until it gives something other than "no reply
// yet", for at most 2 s; returns its last result.
template <class F> int poll(F f) {
    const Clock::time_point start = Clock::now();
    int r = f();
    while (r == MSR_NO_REPLY_YET && Clock::now() - start < std::chrono::seconds(2)) {
        std::this_thread::yield();
        r = f();
    }
    return r;
}

// One card read: MSR_Read, then MSR_Get_Read_Data polled until the reply
// is in. An empty string on success, else what went wrong.
inline std::string read_card() {
    if (MSR_Read() != MSR_OK)
        return "MSR_Read could not send";
    char t[3][MSR_TRACK_TEXT_SIZE];
    const int r = poll([&] { return MSR_Get_Read_Data(t[0], t[1], t[2]); });
    if (r != MSR_OK)
        return "MSR_Get_Read_Data gave " + std::to_string(r);
    for (int i = 0; i < 3; ++i) {
        if (std::strcmp(t[i], kCardText[i]) != 0)
            return "track " + std::to_string(i + 1) + " reads \"" + t[i] + "\"";
    }
    return {};
}

// One raw read: MSR_Raw_Read, MSR_Get_RawRead_Data polled, and track 2
// decoded as a host would.
inline std::string raw_read_card() {
    if (MSR_Raw_Read() != MSR_OK)
        return "MSR_Raw_Read could not send";
    unsigned char raw[3][MSR_RAW_TRACK_SIZE];
    const int r = poll([&] { return MSR_Get_RawRead_Data(raw[0], raw[1], raw[2]); });
    if (r != MSR_OK)
        return "MSR_Get_RawRead_Data gave " + std::to_string(r);
    const tolvex::emu::TrackFormat& f = tolvex::emu::track_format(2);
    char text[MSR_DECODED_TEXT_SIZE];
    if (MSR_DecodeTrack(text, raw[1], f.width, f.parity, f.start_sentinel, f.end_sentinel) <= 0 ||
        std::strcmp(text, kCardText[1]) != 0)
        return std::string("track 2 decodes to \"") + text + "\"";
    return {};
}

// How far a measured deadline may stray from its goal before the report
// marks it: scheduling and the millisecond steps of the waits.
constexpr double kToleranceMs = 5.0;

// Give-up times of one deadline benchmark, each measured from the moment
// the deadline counts from, reported as counters beside the goal with a
// label that says whether every run stayed within the tolerance. A run
// outside it is marked, never failed: timing on a loaded machine varies.
class Deadline {
  public:
    explicit Deadline(double goal_ms) : goal_ms_(goal_ms) {}

    void add(double ms) {
        min_ = std::min(min_, ms);
        max_ = std::max(max_, ms);
        sum_ += ms;
        ++runs_;
    }

    void report(benchmark::State& state, const char* what) const {
        if (runs_ == 0)
            return;
        const double mean = sum_ / runs_;
        state.counters["goal_ms"] = goal_ms_;
        state.counters["mean_ms"] = mean;
        state.counters["min_ms"] = min_;
        state.counters["max_ms"] = max_;
        const bool within = min_ >= goal_ms_ - kToleranceMs && max_ <= goal_ms_ + kToleranceMs;
        char label[160];
        std::snprintf(label, sizeof label, "%s: goal %.0f +/- %.0f ms: %s", what, goal_ms_,
                      kToleranceMs, within ? "within" : "OUTSIDE GOAL");
        state.SetLabel(label);
        if (!within)
            std::fprintf(stderr, "*** %s, measured %.1f to %.1f ms\n", label, min_, max_);
    }

  private:
    double goal_ms_;
    double min_ = 1e300, max_ = 0, sum_ = 0;
    int runs_ = 0;
};

} // namespace link_bench
