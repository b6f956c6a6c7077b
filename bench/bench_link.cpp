// The serial link end to end: the shared library's exports, as a host calls
// them, against the emulated reader served in-process on a pseudo-terminal.
//  - Round trips: MSR_CommTest, MSR_Get_Firmware_Version, a card read and a
//    raw read (card present, so the reader answers at once).
//  - Reply deadlines: how long a receive waits for a device that stays
//    silent (100 + t*n ms for n bytes, t = 14400 / baud + 1), and for the
//    rest of a reply after its first byte (t + 20 ms), reported beside
//    those goals. A pseudo-terminal does not pace bytes at the baud rate, so
//    the baud rate changes only the deadlines, not the transfer times.
// Run: build/<dir>/bench/bench_link
#include "bench/link_bench.h"
#include "emu/pty_server.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

using namespace link_bench;
using tolvex::emu::Device;

namespace {

std::unique_ptr<tolvex::emu::PtyServer> server;

uint32_t per_byte_ms(uint32_t baud) {
    return 14400 / baud + 1;
}

// The reader at power-on holding the bench card, with `faults`, and the
// link open on its terminal at `baud`. false (the benchmark skipped) when
// the link does not open.
bool prepare(benchmark::State& state, uint32_t baud, bool card_present,
             tolvex::emu::Faults faults = {}) {
    bool card_ok = false;
    server->with_device([&](Device& d) {
        d.power_on();
        card_ok = make_card(d.card());
        d.settings().card_present = card_present;
        d.faults() = faults;
    });
    MSR_ExitComm();
    if (!card_ok) {
        state.SkipWithError("the bench card does not fit its tracks");
        return false;
    }
    if (MSR_InitComm(server->data_path().c_str(), baud) != 1) {
        state.SkipWithError("MSR_InitComm failed on the emulator's terminal");
        return false;
    }
    return true;
}

void finish() {
    MSR_ExitComm();
    server->with_device([](Device& d) { d.power_on(); });
}

void BM_CommTest(benchmark::State& state) {
    if (!prepare(state, uint32_t(state.range(0)), false))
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

void BM_FirmwareVersion(benchmark::State& state) {
    if (!prepare(state, uint32_t(state.range(0)), false))
        return;
    unsigned char version[MSR_FIRMWARE_BUFFER_SIZE];
    for (auto _ : state) {
        const int r = MSR_Get_Firmware_Version(version);
        if (r != MSR_OK) {
            state.SkipWithError(("MSR_Get_Firmware_Version gave " + std::to_string(r)).c_str());
            break;
        }
    }
    finish();
}

template <std::string (*Read)()> void BM_Read(benchmark::State& state) {
    if (!prepare(state, uint32_t(state.range(0)), true))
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

// A silent reader: the command's receive of n bytes (2: MSR_CommTest, 9:
// MSR_Get_Firmware_Version) gives up 100 + t*n ms after it starts. The
// send before it is a few bytes into a pseudo-terminal, well under a
// millisecond, so the whole call is timed.
void BM_SilentReceive(benchmark::State& state) {
    const uint32_t baud = uint32_t(state.range(0));
    const int bytes = int(state.range(1));
    tolvex::emu::Faults silent;
    silent.silent = true;
    if (!prepare(state, baud, false, silent))
        return;
    Deadline deadline(100.0 + double(per_byte_ms(baud)) * bytes);
    unsigned char version[MSR_FIRMWARE_BUFFER_SIZE];
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const int r = bytes == 2 ? MSR_CommTest() : MSR_Get_Firmware_Version(version);
        const Clock::time_point end = Clock::now();
        if (r != MSR_ERR_RECEIVE) {
            state.SkipWithError(("a silent reader's command gave " + std::to_string(r)).c_str());
            break;
        }
        state.SetIterationTime(ms_between(start, end) / 1000.0);
        deadline.add(ms_between(start, end));
    }
    const std::string what = std::to_string(bytes) + "-byte receive at " + std::to_string(baud) +
                             " baud, from its start";
    deadline.report(state, what.c_str());
    finish();
}

// One byte, then silence: MSR_CommTest's reply cut to its ESC, sent
// `delay` ms after the command reached the reader. The receive gives up
// t + 20 ms after that byte, long before its 100 + 2t ms deadline. The
// time reported is counted from the byte (the call's time less the delay,
// which the emulator applies to within a millisecond).
void BM_ByteThenSilence(benchmark::State& state) {
    const uint32_t baud = uint32_t(state.range(0));
    const uint32_t delay = uint32_t(state.range(1));
    tolvex::emu::Faults one_byte;
    one_byte.short_reply = true;
    one_byte.delay_ms = delay;
    if (!prepare(state, baud, false, one_byte))
        return;
    Deadline deadline(double(per_byte_ms(baud)) + 20.0);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const int r = MSR_CommTest();
        const Clock::time_point end = Clock::now();
        if (r != MSR_ERR_RECEIVE) {
            state.SkipWithError(("a one-byte reply gave " + std::to_string(r)).c_str());
            break;
        }
        state.SetIterationTime(ms_between(start, end) / 1000.0);
        deadline.add(ms_between(start, end) - double(delay));
    }
    const std::string what =
        "rest of a reply at " + std::to_string(baud) + " baud, from its first byte";
    deadline.report(state, what.c_str());
    finish();
}

BENCHMARK(BM_CommTest)
    ->ArgName("baud")
    ->Arg(9600)
    ->Arg(38400)
    ->Arg(115200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirmwareVersion)
    ->ArgName("baud")
    ->Arg(9600)
    ->Arg(38400)
    ->Arg(115200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Read, read_card)
    ->Name("BM_CardRead")
    ->ArgName("baud")
    ->Arg(9600)
    ->Arg(115200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Read, raw_read_card)
    ->Name("BM_RawRead")
    ->ArgName("baud")
    ->Arg(9600)
    ->Arg(115200)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SilentReceive)
    ->ArgNames({"baud", "bytes"})
    ->ArgsProduct({{1200, 9600, 115200}, {2, 9}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByteThenSilence)
    ->ArgNames({"baud", "delay_ms"})
    ->ArgsProduct({{1200, 9600}, {0, 50}})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    server = std::make_unique<tolvex::emu::PtyServer>();
    std::string error;
    if (!server->open(false, error)) {
        std::fprintf(stderr, "bench_link: cannot serve the emulator: %s\n", error.c_str());
        return 1;
    }
    std::thread serving([] {
        std::string e;
        if (!server->run(e))
            std::fprintf(stderr, "bench_link: emulator stopped: %s\n", e.c_str());
    });
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    MSR_ExitComm();
    server->stop();
    serving.join();
    server.reset();
    return 0;
}
