// Throughput of the track codec, through the library's exports as a host
// calls them.
//  - Full-length tracks (141 characters at width 7, 198 at width 5), each
//    direction run twice in turn: first the reference codec that reads and
//    writes one bit per step (tests/support/reference_codec.h), then the
//    library. The library's rows carry their goals in the label: at least
//    5 M tracks/s encoding and 3 M decoding, and at least 5 times the
//    reference's rate; a rate below a goal is marked "BELOW GOAL", never
//    failed (timing on a loaded machine varies).
//  - The library alone on 40-character and full-length tracks of widths 4
//    to 7, and on a hexadecimal dump.
//  - Format detection (card/format_detect.h) of a full-length track in a
//    raw read's 255 bytes, swiped either way, and of 255 bytes of noise:
//    the time per track labelled with its goal of at most 50 us.
// Run: build/<dir>/bench/bench_codec
#include "card/format_detect.h"
#include "tests/support/codec_fixtures.h"
#include "tests/support/reference_codec.h"
#include "tolvex.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

using tolvex::test::reversed;

namespace {

using Clock = std::chrono::steady_clock;

struct Library {
    static constexpr bool reference = false;
    static int encode(const char* text, uint8_t* raw, int w, int p, int s, int e) {
        return MSR_EncodeTrack(text, raw, w, p, s, e);
    }
    static int decode(char* text, const uint8_t* raw, int w, int p, int s, int e) {
        return MSR_DecodeTrack(text, raw, w, p, s, e);
    }
};

struct Reference {
    static constexpr bool reference = true;
    static int encode(const char* text, uint8_t* raw, int w, int p, int s, int e) {
        return tolvex::test::reference::encode_track(text, raw, w, p, s, e);
    }
    static int decode(char* text, const uint8_t* raw, int w, int p, int s, int e) {
        return tolvex::test::reference::decode_track(text, raw, w, p, s, e);
    }
};

struct Track {
    int width, parity, start, end;
    std::string text;
};

// Arguments: width, and the text length (0 for the longest that fits).
Track make_track(int width, int length) {
    const int parity = (width == 5 || width == 7) ? 1 : 0;
    const int start = width == 5 ? 11 : 5;
    const int end = width == 5 ? 15 : (width == 4 ? 14 : 31);
    if (length == 0)
        length = 1008 / width - 3;
    std::string text;
    for (int i = 0; i < length; ++i)
        text += static_cast<char>((width <= 5 ? '0' : ' ') + 1 + i % 9);
    return {width, parity, start, end, text};
}

// The raw buffer a read of the encoded track delivers.
void read_layout_of(const Track& t, uint8_t* raw) {
    MSR_EncodeTrack(t.text.c_str(), raw, t.width, t.parity, t.start, t.end);
    for (int i = 1; i <= raw[0]; ++i)
        raw[i] = reversed(raw[i]);
}

// The reference's rate of the last run, by direction and width, for the
// library's rows that follow it.
double reference_rate[2][8];

// Counts tracks per second and, on the library's rows of the full-length
// tracks, labels the rate with its goals.
void report(benchmark::State& state, bool reference, int direction, int width, double seconds,
            double goal) {
    state.counters["tracks/s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    const double rate = seconds > 0 ? double(state.iterations()) / seconds : 0;
    if (reference) {
        reference_rate[direction][width] = rate;
        state.SetLabel("reference, one bit per step");
        return;
    }
    if (goal == 0)
        return;
    char label[160];
    const double ref = reference_rate[direction][width];
    const double speedup = ref > 0 ? rate / ref : 0;
    std::snprintf(label, sizeof label,
                  "%.2f M/s, goal >= %.0f M/s: %s; %.1fx the reference, "
                  "goal >= 5x: %s",
                  rate / 1e6, goal / 1e6, rate >= goal ? "within" : "BELOW GOAL", speedup,
                  ref == 0       ? "reference not run"
                  : speedup >= 5 ? "within"
                                 : "BELOW GOAL");
    state.SetLabel(label);
}

template <class Codec> void BM_EncodeFull(benchmark::State& state) {
    const Track t = make_track(int(state.range(0)), 0);
    uint8_t raw[MSR_ENCODED_TRACK_SIZE];
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Codec::encode(t.text.c_str(), raw, t.width, t.parity, t.start, t.end));
        benchmark::ClobberMemory();
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    report(state, Codec::reference, 0, t.width, s, 5e6);
}

template <class Codec> void BM_DecodeFull(benchmark::State& state) {
    const Track t = make_track(int(state.range(0)), 0);
    uint8_t raw[MSR_RAW_TRACK_SIZE] = {};
    read_layout_of(t, raw);
    char text[MSR_DECODED_TEXT_SIZE];
    if (Codec::decode(text, raw, t.width, t.parity, t.start, t.end) != int(t.text.size()) + 2)
        state.SkipWithError("track does not decode");
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Codec::decode(text, raw, t.width, t.parity, t.start, t.end));
        benchmark::ClobberMemory();
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    report(state, Codec::reference, 1, t.width, s, 3e6);
}

void BM_Encode(benchmark::State& state) {
    const Track t = make_track(int(state.range(0)), int(state.range(1)));
    uint8_t raw[MSR_ENCODED_TRACK_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            MSR_EncodeTrack(t.text.c_str(), raw, t.width, t.parity, t.start, t.end));
        benchmark::ClobberMemory();
    }
    report(state, false, 0, t.width, 0, 0);
}

void BM_Decode(benchmark::State& state) {
    const Track t = make_track(int(state.range(0)), int(state.range(1)));
    uint8_t raw[MSR_RAW_TRACK_SIZE] = {};
    read_layout_of(t, raw);
    char text[MSR_DECODED_TEXT_SIZE];
    if (MSR_DecodeTrack(text, raw, t.width, t.parity, t.start, t.end) != int(t.text.size()) + 2)
        state.SkipWithError("track does not decode");
    for (auto _ : state) {
        benchmark::DoNotOptimize(MSR_DecodeTrack(text, raw, t.width, t.parity, t.start, t.end));
        benchmark::ClobberMemory();
    }
    report(state, false, 1, t.width, 0, 0);
}

void BM_DecodeHex(benchmark::State& state) {
    uint8_t raw[MSR_RAW_TRACK_SIZE];
    raw[0] = 255;
    for (int i = 1; i < 256; ++i)
        raw[i] = static_cast<uint8_t>(i);
    char text[MSR_DECODED_HEX_SIZE];
    for (auto _ : state) {
        benchmark::DoNotOptimize(MSR_DecodeTrack(text, raw, 8, 0, 0, 0));
        benchmark::ClobberMemory();
    }
    report(state, false, 1, 0, 0, 0);
}

// Arguments: width (0 for 255 bytes of noise), 1 for a backward swipe.
void BM_DetectFull(benchmark::State& state) {
    const int width = int(state.range(0));
    uint8_t raw[MSR_RAW_TRACK_SIZE] = {};
    if (width == 0) {
        uint32_t x = 25;
        for (int i = 1; i < 256; ++i) {
            x = x * 1664525u + 1013904223u;
            raw[i] = static_cast<uint8_t>(x >> 24);
        }
    } else {
        // The longest text that fits, of characters a track holds, varied:
        // a text that repeats itself would read well from more than one
        // start.
        Track t = make_track(width, 0);
        const char* chars = width == 5 ? "0123456789" : "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ /";
        const uint32_t n = static_cast<uint32_t>(std::strlen(chars));
        uint32_t x = 7;
        for (char& c : t.text) {
            x = x * 1664525u + 1013904223u;
            c = chars[(x >> 16) % n];
        }
        read_layout_of(t, raw);
    }
    // A raw read delivers 255 bytes, blank stripe after the track.
    uint8_t bytes[255];
    for (int i = 0; i < 255; ++i)
        bytes[i] = state.range(1) ? reversed(raw[255 - i]) : raw[i + 1];
    tolvex::card::DetectResult result;
    tolvex::card::detect_format(bytes, sizeof bytes, result);
    if (width != 0 && (result.found() == nullptr || result.candidates[0].width != width))
        state.SkipWithError("track not found");
    const Clock::time_point t0 = Clock::now();
    for (auto _ : state) {
        tolvex::card::detect_format(bytes, sizeof bytes, result);
        benchmark::DoNotOptimize(result.count);
        benchmark::ClobberMemory();
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double us = state.iterations() ? 1e6 * s / double(state.iterations()) : 0;
    char label[120];
    std::snprintf(label, sizeof label, "%s: %.1f us per track, goal <= 50 us: %s",
                  width == 0       ? "noise"
                  : state.range(1) ? "backward"
                                   : "forward",
                  us, us <= 50 ? "within" : "BELOW GOAL");
    state.SetLabel(label);
}

// Widths 4 to 7, each with a 40-character text and with the longest that
// fits.
void track_args(benchmark::internal::Benchmark* b) {
    for (int width = 4; width <= 7; ++width) {
        b->Args({width, 40});
        b->Args({width, 0});
    }
}

// The reference first, so that the library's row can give the ratio.
void full_tracks() {
    for (int width : {7, 5}) {
        benchmark::RegisterBenchmark("BM_EncodeFull<Reference>", BM_EncodeFull<Reference>)
            ->Arg(width);
        benchmark::RegisterBenchmark("BM_EncodeFull<Library>", BM_EncodeFull<Library>)->Arg(width);
        benchmark::RegisterBenchmark("BM_DecodeFull<Reference>", BM_DecodeFull<Reference>)
            ->Arg(width);
        benchmark::RegisterBenchmark("BM_DecodeFull<Library>", BM_DecodeFull<Library>)->Arg(width);
    }
}

} // namespace

BENCHMARK(BM_Encode)->Apply(track_args);
BENCHMARK(BM_Decode)->Apply(track_args);
BENCHMARK(BM_DecodeHex);
BENCHMARK(BM_DetectFull)->Args({7, 0})->Args({7, 1})->Args({5, 0})->Args({5, 1})->Args({0, 0});

int main(int argc, char** argv) {
    full_tracks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
