// The HID message path in process: the library's exports, its packet link
// and reader thread, over the fake of the HID seam with the emulated reader
// behind it (the rig of the in-process HID card tests). What is measured is
// the library's own path: feature reports out, input reports reassembled by
// the reader thread, the message taken by the host's thread.
// Run: build/<dir>/bench/bench_hid
#include "bench/link_bench.h"
#include "tests/vm/hid_rig.h"

#include <string>

using namespace link_bench;
using tolvex::emu::Device;
using tolvex::hid_e2e::rig;

namespace {

bool prepare(benchmark::State& state, bool card_present) {
    bool card_ok = false;
    rig().with_device([&](Device& d) {
        d.power_on();
        card_ok = make_card(d.card());
        d.settings().card_present = card_present;
    });
    MSR_ExitComm();
    if (!card_ok) {
        state.SkipWithError("the bench card does not fit its tracks");
        return false;
    }
    if (MSR_InitComm("HID", 0) != 1) {
        state.SkipWithError("MSR_InitComm(\"HID\") found no reader");
        return false;
    }
    return true;
}

void finish() {
    MSR_ExitComm();
    rig().with_device([](Device& d) { d.power_on(); });
}

void BM_HidCommTest(benchmark::State& state) {
    if (!prepare(state, false))
        return;
    for (auto _ : state) {
        const int r = MSR_CommTest();
        if (r != MSR_OK) {
            state.SkipWithError(("MSR_CommTest gave " + std::to_string(r)).c_str());
            break;
        }
    }
    finish();
}

template <std::string (*Read)()> void BM_HidRead(benchmark::State& state) {
    if (!prepare(state, true))
        return;
    for (auto _ : state) {
        const std::string fault = Read();
        if (!fault.empty()) {
            state.SkipWithError(fault.c_str());
            break;
        }
    }
    finish();
}

BENCHMARK(BM_HidCommTest)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_HidRead, read_card)->Name("BM_HidCardRead")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_HidRead, raw_read_card)->Name("BM_HidRawRead")->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    MSR_ExitComm();
    return 0;
}
