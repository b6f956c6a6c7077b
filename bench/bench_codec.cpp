// Throughput of the track codec on tracks of typical and of maximal length.
// Run: build/<dir>/bench/bench_codec
#include "codec/track_codec.h"
#include "tests/codec/codec_fixtures.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

using codec_test::reversed;
using namespace tolvex::codec;

namespace {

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

void BM_Encode(benchmark::State& state) {
    const Track t = make_track(int(state.range(0)), int(state.range(1)));
    uint8_t raw[129];
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            encode_track(t.text.c_str(), raw, t.width, t.parity, t.start, t.end));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.text.size()));
}

void BM_Decode(benchmark::State& state) {
    const Track t = make_track(int(state.range(0)), int(state.range(1)));
    uint8_t raw[256] = {};
    encode_track(t.text.c_str(), raw, t.width, t.parity, t.start, t.end);
    for (int i = 1; i <= raw[0]; ++i)
        raw[i] = reversed(raw[i]);
    char text[256];
    if (decode_track(text, raw, t.width, t.parity, t.start, t.end) != int(t.text.size()) + 2)
        state.SkipWithError("track does not decode");
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_track(text, raw, t.width, t.parity, t.start, t.end));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.text.size()));
}

void BM_DecodeHex(benchmark::State& state) {
    uint8_t raw[256];
    raw[0] = 255;
    for (int i = 1; i < 256; ++i)
        raw[i] = static_cast<uint8_t>(i);
    char text[511];
    for (auto _ : state) {
        benchmark::DoNotOptimize(decode_track(text, raw, 8, 0, 0, 0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 255);
}

// Widths 4 to 7, each with a 40-character text and with the longest that
// fits.
void track_args(benchmark::internal::Benchmark* b) {
    for (int width = 4; width <= 7; ++width) {
        b->Args({width, 40});
        b->Args({width, 0});
    }
}

} // namespace

BENCHMARK(BM_Encode)->Apply(track_args);
BENCHMARK(BM_Decode)->Apply(track_args);
BENCHMARK(BM_DecodeHex);
