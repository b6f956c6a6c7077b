// The HID message path in process: the library's exports, its packet link
// and reader thread, over the fake HID access with the emulated reader
// behind it (the rig of the in-process HID card tests). What is measured is
// the library's own path: feature reports out, input reports reassembled by
// the reader thread, the message taken by the host's thread.
//
// Each goal is printed beside its measurement, with "within" or "OUTSIDE
// GOAL" in the label (and a line on stderr when outside); nothing fails on
// a miss, as timing on a loaded machine varies:
//  - allocations per command and per card read: 0, counted on every thread
//    except inside the emulated device (its model builds replies in vectors:
//    that is the device's side of the wire); the fake HID access and the
//    library allocate nothing;
//  - the host waiting 3 s for a silent device: under 1 % of a core (the
//    host thread's CPU clock over the wait);
//  - wake-up: median at most 5 us and 99th percentile at most 20 us from
//    the publication of a message to the return of the host's receive, for
//    a message published while the host still polls and once it blocks;
//  - the idle reader: under 0.5 % of a core (the whole process's CPU clock
//    while the link is up, the host sleeps and the device sends nothing).
// Run: build/<dir>/bench/bench_hid
#include "bench/link_bench.h"
#include "hid/hid_link.h"
#include "hid/hid_link_internal.h"
#include "hid/hid_packet.h"
#include "tests/support/hid_rig.h"
#include "tests/support/transport_calls.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

using namespace link_bench;
using tolvex::emu::Device;
using tolvex::test::rig;

// ------------------------------------------------------ allocations ---

namespace {
std::atomic<long> host_allocations{0};
std::atomic<long> device_allocations{0};

void* counted(std::size_t size) {
    if (tolvex::test::in_device())
        device_allocations.fetch_add(1, std::memory_order_relaxed);
    else
        host_allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}
} // namespace

void* operator new(std::size_t size) {
    return counted(size);
}
void* operator new[](std::size_t size) {
    return counted(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// "what: goal ...: within" as the label, and a stderr line when outside.
void verdict(benchmark::State& state, const char* what, const std::string& goal, bool within) {
    const std::string label =
        std::string(what) + ": goal " + goal + ": " + (within ? "within" : "OUTSIDE GOAL");
    state.SetLabel(label);
    if (!within)
        std::fprintf(stderr, "*** %s\n", label.c_str());
}

double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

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

// Allocations per iteration, host side and device side, with the goal of 0.
void report_allocations(benchmark::State& state, long host_before, long device_before) {
    const double n = static_cast<double>(state.iterations());
    if (n == 0)
        return;
    const double host = static_cast<double>(host_allocations.load() - host_before) / n;
    state.counters["allocs_per_op"] = host;
    state.counters["device_allocs_per_op"] =
        static_cast<double>(device_allocations.load() - device_before) / n;
    verdict(state, "allocations (host)", "0", host == 0);
}

void BM_HidCommTest(benchmark::State& state) {
    if (!prepare(state, false))
        return;
    MSR_CommTest(); // the first exchange settles what is made once
    const long host_before = host_allocations.load();
    const long device_before = device_allocations.load();
    for (auto _ : state) {
        const int r = MSR_CommTest();
        if (r != MSR_OK) {
            state.SkipWithError(("MSR_CommTest gave " + std::to_string(r)).c_str());
            break;
        }
    }
    report_allocations(state, host_before, device_before);
    finish();
}

// The fixed texts keep the failure path (which builds a message) out of the
// count; std::string's empty result allocates nothing.
template <std::string (*Read)()> void BM_HidRead(benchmark::State& state) {
    if (!prepare(state, true))
        return;
    Read();
    const long host_before = host_allocations.load();
    const long device_before = device_allocations.load();
    for (auto _ : state) {
        const std::string fault = Read();
        if (!fault.empty()) {
            state.SkipWithError(fault.c_str());
            break;
        }
    }
    report_allocations(state, host_before, device_before);
    finish();
}

// The host's thread waits the full 3 s for a device that stays silent.
void BM_HidSilentWaitCpu(benchmark::State& state) {
    if (!prepare(state, false))
        return;
    rig().with_device([](Device& d) { d.faults().silent = true; });
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
        const Clock::time_point t0 = Clock::now();
        const int r = MSR_CommTest();
        wall += ms_between(t0, Clock::now()) / 1000.0;
        cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        if (r != MSR_ERR_RECEIVE) {
            state.SkipWithError(("MSR_CommTest gave " + std::to_string(r)).c_str());
            break;
        }
    }
    rig().with_device([](Device& d) { d.faults() = tolvex::emu::Faults{}; });
    finish();
    if (wall <= 0)
        return;
    const double percent = 100.0 * cpu / wall;
    state.counters["wait_ms"] = 1000.0 * wall / static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = 1000.0 * cpu / static_cast<double>(state.iterations());
    state.counters["core_percent"] = percent;
    verdict(state, "host waiting on a silent device", "< 1 % of a core", percent < 1.0);
}

// Publication to return: this thread plays the reader (no reader thread
// runs: the link is not started) and publishes one message `delay_us` after
// the host's thread began its receive. The host's thread is made once and
// loops: send nothing (a fresh exchange), receive, note the time.
void BM_HidWake(benchmark::State& state) {
    const auto delay = std::chrono::microseconds(state.range(0));
    MSR_ExitComm();
    uint8_t report[tolvex::hid_packet::report_size] = {0, 0xC3, 0x1B, 0x79, 0x30};
    std::vector<double> samples;
    samples.reserve(4096);
    std::atomic<int> go{0};       // the host may begin receive number `go`
    std::atomic<int> round{0};    // the host waits in receive number `round`
    std::atomic<int> finished{0}; // the host has returned from that receive
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    Clock::time_point returned;
    const tolvex::test::TransportCalls hid{tolvex::hid_transport, &tolvex::default_hid_link()};
    std::thread host([&] {
        for (int n = 1;; ++n) {
            while (go.load() != n) {
                if (stop.load())
                    return;
            }
            uint8_t got[3];
            hid.send(0, nullptr);
            round.store(n);
            const int r = hid.receive(3, got);
            returned = Clock::now();
            if (r != 1)
                failed.store(true);
            finished.store(n);
        }
    });
    int n = 0;
    for (auto _ : state) {
        ++n;
        go.store(n);
        while (round.load() != n) {
        }
        const Clock::time_point begun = Clock::now();
        while (Clock::now() - begun < delay) {
        }
        const Clock::time_point published = Clock::now();
        tolvex::hid_accept_report(tolvex::default_hid_link(), report);
        while (finished.load() != n) {
        }
        if (failed.load()) {
            state.SkipWithError("the receive did not take the message");
            break;
        }
        samples.push_back(std::chrono::duration<double, std::micro>(returned - published).count());
    }
    stop.store(true);
    host.join();
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
    verdict(state, "wake-up", "median <= 5 us, p99 <= 20 us", median <= 5.0 && p99 <= 20.0);
}

// The link up, the device silent, the host asleep: what the reader costs.
void BM_HidReaderIdle(benchmark::State& state) {
    if (!prepare(state, false))
        return;
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const Clock::time_point t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        wall += ms_between(t0, Clock::now()) / 1000.0;
        cpu += cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    }
    finish();
    const double percent = 100.0 * cpu / wall;
    state.counters["core_percent"] = percent;
    verdict(state, "idle reader (whole process)", "< 0.5 % of a core", percent < 0.5);
}

BENCHMARK(BM_HidCommTest)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_HidRead, read_card)->Name("BM_HidCardRead")->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_HidRead, raw_read_card)->Name("BM_HidRawRead")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HidSilentWaitCpu)->Iterations(1)->Unit(benchmark::kMillisecond);
// 0: the message is there at once; 10 us: the host still polls; 2 ms: the
// host has blocked.
BENCHMARK(BM_HidWake)->Arg(0)->Arg(10)->Arg(2000)->Iterations(300)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HidReaderIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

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
