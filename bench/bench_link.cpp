// The serial link end to end: the shared library's exports, as a host calls
// them, against the emulated reader served in-process on a pseudo-terminal.
//  - Round trips: MSR_CommTest, MSR_Get_Firmware_Version, a card read and a
//    raw read (card present, so the reader answers at once).
//  - Reply deadlines: how long a receive waits for a device that stays
//    silent (100 + t*n ms for n bytes, t = 14400 / baud + 1), and for the
//    rest of a reply after its first byte (t + 20 ms), reported beside
//    those goals. A pseudo-terminal does not pace bytes at the baud rate, so
//    the baud rate changes only the deadlines, not the transfer times.
//  - Goals beside a raw exchange (BM_Goal_*): the same terminal and the same
//    responder, a plain write, poll and read of the same bytes against the
//    library's call, alternately, each timed on its own; medians compared.
//    A single-shot command (2-byte frame, 2-byte reply) is held to 1.02 x
//    the raw exchange; a three-track card read to within 10 us of it with
//    at most 10 read() calls; both to no heap allocation. The counts come
//    from interposers (call_counter.h). Each row's label and the summary at
//    the end say "within" or "OUTSIDE GOAL"; timing on a loaded machine
//    varies, so nothing fails on it.
// Run: build/<dir>/bench/bench_link (--benchmark_filter=Goal for the goals)
#include "bench/call_counter.h"
#include "bench/link_bench.h"
#include "emu/pty_server.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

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

// ------------------------------------------- goals beside a raw exchange ---

// The emulator's terminal opened a second time, before the library opens
// it (its exclusive open keeps later openers out): the raw exchanges use
// the very terminal and responder the library does.
int raw_fd = -1;

bool raw_write(const uint8_t* bytes, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(raw_fd, bytes + done, n - done);
        if (w <= 0)
            return false;
        done += size_t(w);
    }
    return true;
}

// Waits for and reads exactly n bytes, at most `limit_ms` between two.
bool raw_read(uint8_t* dest, size_t n, int limit_ms = 1000) {
    size_t got = 0;
    while (got < n) {
        pollfd p{raw_fd, POLLIN, 0};
        if (::poll(&p, 1, limit_ms) <= 0)
            return false;
        const ssize_t r = ::read(raw_fd, dest + got, n - got);
        if (r > 0)
            got += size_t(r);
    }
    return true;
}

// Every byte that comes until the line stays quiet for 200 ms.
size_t raw_drain(uint8_t* dest, size_t capacity) {
    size_t got = 0;
    for (;;) {
        pollfd p{raw_fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            return got;
        const ssize_t r = ::read(raw_fd, dest + got, capacity - got);
        if (r > 0)
            got += size_t(r);
        if (got == capacity)
            return got;
    }
}

// Per-exchange times in microseconds, room made before the timed loop.
class Samples {
  public:
    explicit Samples(size_t room) { us_.reserve(room); }
    void add(Clock::time_point a, Clock::time_point b) {
        if (us_.size() < us_.capacity())
            us_.push_back(ms_between(a, b) * 1000.0);
    }
    double median() {
        if (us_.empty())
            return 0;
        std::nth_element(us_.begin(), us_.begin() + us_.size() / 2, us_.end());
        return us_[us_.size() / 2];
    }

  private:
    std::vector<double> us_;
};

// The goals' results, printed again after all benchmarks.
std::string goal_summary;

void report_goal(benchmark::State& state, const std::string& what, bool within) {
    const std::string line = what + ": " + (within ? "within" : "OUTSIDE GOAL");
    state.SetLabel(line);
    goal_summary += "  " + line + "\n";
}

constexpr int kGoalRuns = 3000;

// What one side-by-side run measured: the medians, and per library call
// the allocations and read() calls.
struct SideBySide {
    double raw_us = 0, lib_us = 0;
    double allocations = 0, reads = 0;
    bool allocated = false;
};

// Runs raw_exchange() and library_call() once each per iteration, in turns
// (which goes first alternates), each timed alone, the library call under
// the call counter. Each returns an empty string, or what went wrong; the
// first failure skips the benchmark, and the result is false.
template <class Raw, class Lib>
bool side_by_side(benchmark::State& state, Raw raw_exchange, Lib library_call, SideBySide& out) {
    Samples raw(kGoalRuns), lib(kGoalRuns);
    call_counter::Counts counted;
    uint64_t runs = 0;
    bool raw_first = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool is_raw = (turn == 0) == raw_first;
            if (!is_raw)
                call_counter::start();
            const Clock::time_point a = Clock::now();
            const std::string fault = is_raw ? raw_exchange() : library_call();
            const Clock::time_point b = Clock::now();
            if (is_raw) {
                raw.add(a, b);
            } else {
                const call_counter::Counts c = call_counter::stop();
                lib.add(a, b);
                counted.allocations += c.allocations;
                counted.reads += c.reads;
                ++runs;
            }
            if (!fault.empty()) {
                state.SkipWithError(fault.c_str());
                return false;
            }
        }
        raw_first = !raw_first;
    }
    out.raw_us = raw.median();
    out.lib_us = lib.median();
    out.allocations = double(counted.allocations) / double(runs);
    out.reads = double(counted.reads) / double(runs);
    out.allocated = counted.allocations != 0;
    state.counters["raw_us"] = out.raw_us;
    state.counters["lib_us"] = out.lib_us;
    state.counters["allocs"] = out.allocations;
    state.counters["reads"] = out.reads;
    return true;
}

void BM_Goal_SingleShot(benchmark::State& state) {
    if (!prepare(state, 115200, false))
        return;
    const uint8_t frame[2] = {0x1B, 0x65};
    uint8_t reply[2];
    SideBySide m;
    const bool measured = side_by_side(
        state,
        [&]() -> std::string {
            if (!raw_write(frame, 2) || !raw_read(reply, 2) || reply[0] != 0x1B || reply[1] != 'y')
                return "the raw exchange failed";
            return {};
        },
        [&]() -> std::string {
            const int r = MSR_CommTest();
            return r == MSR_OK ? std::string() : "MSR_CommTest gave " + std::to_string(r);
        },
        m);
    if (measured) {
        const double ratio = m.lib_us / m.raw_us;
        state.counters["ratio"] = ratio;
        char what[200];
        std::snprintf(what, sizeof what,
                      "MSR_CommTest %.2f us vs raw %.2f us: ratio %.3f (goal <= 1.02), "
                      "%.2f allocations (goal 0)",
                      m.lib_us, m.raw_us, ratio, m.allocations);
        report_goal(state, what, ratio <= 1.02 && !m.allocated);
    }
    finish();
}

void BM_Goal_CardRead(benchmark::State& state) {
    if (!prepare(state, 115200, true))
        return;
    // The length of the card's read reply, as the responder sends it.
    static uint8_t reply[4096];
    const uint8_t frame[2] = {0x1B, 0x72};
    const size_t reply_bytes = raw_write(frame, 2) ? raw_drain(reply, sizeof reply) : 0;
    if (reply_bytes < 8 || reply[reply_bytes - 2] != 0x1B || reply[reply_bytes - 1] != '0') {
        state.SkipWithError("no card read reply on the raw exchange");
        return finish();
    }
    char t[3][MSR_TRACK_TEXT_SIZE];
    SideBySide m;
    const bool measured = side_by_side(
        state,
        [&]() -> std::string {
            if (!raw_write(frame, 2) || !raw_read(reply, reply_bytes))
                return "the raw exchange failed";
            return {};
        },
        [&]() -> std::string {
            int r = MSR_Read();
            if (r == MSR_OK)
                r = poll([&] { return MSR_Get_Read_Data(t[0], t[1], t[2]); });
            if (r != MSR_OK || std::strcmp(t[2], kCardText[2]) != 0)
                return "a card read gave " + std::to_string(r);
            return {};
        },
        m);
    if (measured) {
        const double diff = m.lib_us - m.raw_us;
        state.counters["diff_us"] = diff;
        char what[240];
        std::snprintf(what, sizeof what,
                      "card read (%zu-byte reply) %.2f us vs raw %.2f us: %+.2f us (goal <= 10), "
                      "%.2f read() calls (goal <= 10), %.2f allocations (goal 0)",
                      reply_bytes, m.lib_us, m.raw_us, diff, m.reads, m.allocations);
        report_goal(state, what, diff <= 10.0 && m.reads <= 10.0 && !m.allocated);
    }
    finish();
}

BENCHMARK(BM_Goal_SingleShot)->Iterations(kGoalRuns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Goal_CardRead)->Iterations(kGoalRuns)->Unit(benchmark::kMicrosecond);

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
    raw_fd = ::open(server->data_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (raw_fd < 0) {
        std::fprintf(stderr, "bench_link: cannot open the emulator's terminal\n");
        return 1;
    }
    std::thread serving([] {
        std::string e;
        if (!server->run(e))
            std::fprintf(stderr, "bench_link: emulator stopped: %s\n", e.c_str());
    });
    benchmark::RunSpecifiedBenchmarks();
    if (!goal_summary.empty())
        std::printf("Goals:\n%s", goal_summary.c_str());
    benchmark::Shutdown();
    MSR_ExitComm();
    server->stop();
    serving.join();
    ::close(raw_fd);
    server.reset();
    return 0;
}
