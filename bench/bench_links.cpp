// Links of their own, through the shared library, against emulated readers
// served in-process on pseudo-terminals (one server thread each):
//  - BM_Goal_Parallel: 8 links on 8 terminals, each driven by a thread of
//    its own at once, against the same command on one link alone (the
//    other seven idle). Per command (MSR_CommTest's tolvex_comm_test, and a
//    three-track card read, tolvex_begin_read + tolvex_poll_read), each
//    link's median in parallel is held to 1.05 x the single link's median,
//    with no heap allocation per command (counted per thread by the
//    interposers of call_counter.h).
//  - BM_Goal_WaitCpu: a swipe wait of 2 s that runs out costs the waiting
//    thread under 1 % of a core.
//  - BM_Goal_Cancel: tolvex_cancel from another thread ends a swipe wait
//    (tolvex_read with no card) and the call returns, the device reset,
//    within 50 ms: the time from the cancel to the return.
// The machine's other load moves these figures; rows say "within" or
// "OUTSIDE GOAL", nothing fails on timing.
// Run: build/<dir>/bench/bench_links
#include "bench/call_counter.h"
#include "bench/link_bench.h"
#include "emu/pty_server.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace link_bench;
using tolvex::emu::Device;

namespace {

constexpr int kLinks = 8;
constexpr int kRuns = 2000; // commands per link and measurement

struct Reader {
    std::unique_ptr<tolvex::emu::PtyServer> server;
    std::thread serving;
    tolvex_link* link = nullptr;
};

Reader readers[kLinks];

std::string goal_summary;

double median(std::vector<double>& v) {
    if (v.empty())
        return 0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// One command on a link; false when it did not give what it should.
using Command = bool (*)(tolvex_link* link);

bool comm_test(tolvex_link* link) {
    return tolvex_comm_test(link) == MSR_OK;
}

bool card_read(tolvex_link* link) {
    char t[3][MSR_TRACK_TEXT_SIZE];
    if (tolvex_begin_read(link) != MSR_OK)
        return false;
    int r = tolvex_poll_read(link, t[0], t[1], t[2]);
    while (r == MSR_NO_REPLY_YET) {
        std::this_thread::yield();
        r = tolvex_poll_read(link, t[0], t[1], t[2]);
    }
    return r == MSR_OK && std::strcmp(t[2], kCardText[2]) == 0;
}

// The same exchange as tolvex_comm_test on a plain descriptor of the
// terminal: what the operating system and the emulator take, without the
// library, for the baseline of the parallel rows.
int raw_fds[kLinks];
bool raw_comm(int fd) {
    const uint8_t frame[2] = {0x1B, 0x65};
    if (::write(fd, frame, 2) != 2)
        return false;
    uint8_t reply[2];
    size_t got = 0;
    while (got < 2) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            return false;
        const ssize_t r = ::read(fd, reply + got, 2 - got);
        if (r > 0)
            got += size_t(r);
    }
    return reply[0] == 0x1B && reply[1] == 'y';
}

struct Run {
    std::vector<double> us;
    uint64_t allocations = 0;
    bool failed = false;
};

// kRuns commands on one link, each timed; allocations counted on this
// thread.
void run_on(tolvex_link* link, Command command, Run& out) {
    out.us.reserve(kRuns);
    call_counter::start();
    for (int i = 0; i < kRuns; ++i) {
        const Clock::time_point a = Clock::now();
        const bool ok = command(link);
        const Clock::time_point b = Clock::now();
        if (!ok) {
            out.failed = true;
            break;
        }
        out.us.push_back(ms_between(a, b) * 1000.0);
    }
    out.allocations = call_counter::stop().allocations;
}

// The raw exchange alone and on all 8 terminals at once: the median of
// one, the slowest median of the 8. Closes the links for that time.
void raw_baseline(double& alone_us, double& parallel_us) {
    for (int i = 0; i < kLinks; ++i) {
        tolvex_close(readers[i].link);
        readers[i].link = nullptr;
        raw_fds[i] = ::open(readers[i].server->data_path().c_str(), O_RDWR | O_NOCTTY);
    }
    const auto run_raw = [](int fd, std::vector<double>& us) {
        us.reserve(kRuns);
        for (int i = 0; i < kRuns; ++i) {
            const Clock::time_point a = Clock::now();
            if (!raw_comm(fd))
                return;
            us.push_back(ms_between(a, Clock::now()) * 1000.0);
        }
    };
    std::vector<double> alone;
    run_raw(raw_fds[0], alone);
    std::vector<double> each[kLinks];
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kLinks; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kLinks)
                std::this_thread::yield();
            run_raw(raw_fds[i], each[i]);
        });
    for (std::thread& t : threads)
        t.join();
    alone_us = median(alone);
    parallel_us = 0;
    for (std::vector<double>& v : each)
        parallel_us = std::max(parallel_us, median(v));
    for (int i = 0; i < kLinks; ++i) {
        ::close(raw_fds[i]);
        char text[256];
        tolvex_open(readers[i].server->data_path().c_str(), 115200, &readers[i].link, text,
                    sizeof text);
    }
}

template <Command command> void BM_Goal_Parallel(benchmark::State& state) {
    for (Reader& r : readers)
        r.server->with_device([](Device& d) { d.settings().card_present = true; });
    double alone_us = 0, worst_us = 0, worst_ratio = 0;
    uint64_t allocations = 0;
    for (auto _ : state) {
        Run alone;
        run_on(readers[0].link, command, alone);
        Run runs[kLinks];
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kLinks; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kLinks)
                    std::this_thread::yield();
                run_on(readers[i].link, command, runs[i]);
            });
        for (std::thread& t : threads)
            t.join();
        if (alone.failed) {
            state.SkipWithError("a command failed on the link alone");
            return;
        }
        alone_us = median(alone.us);
        allocations = alone.allocations;
        for (Run& r : runs) {
            if (r.failed) {
                state.SkipWithError("a command failed in parallel");
                return;
            }
            const double m = median(r.us);
            worst_us = std::max(worst_us, m);
            allocations += r.allocations;
        }
        worst_ratio = worst_us / alone_us;
    }
    double raw_alone = 0, raw_parallel = 0;
    if (command == comm_test) {
        raw_baseline(raw_alone, raw_parallel);
        state.counters["raw_alone_us"] = raw_alone;
        state.counters["raw_parallel_us"] = raw_parallel;
        state.counters["raw_ratio"] = raw_parallel / raw_alone;
        char raw_what[200];
        std::snprintf(raw_what, sizeof raw_what,
                      "  baseline, the same exchange raw: one terminal %.2f us, slowest of %d in "
                      "parallel %.2f us: ratio %.3f\n",
                      raw_alone, kLinks, raw_parallel, raw_parallel / raw_alone);
        goal_summary += raw_what;
    }
    state.counters["alone_us"] = alone_us;
    state.counters["worst_parallel_us"] = worst_us;
    state.counters["ratio"] = worst_ratio;
    state.counters["allocs"] = double(allocations);
    char what[240];
    std::snprintf(what, sizeof what,
                  "%s: one link %.2f us, slowest of %d in parallel %.2f us: ratio %.3f (goal <= "
                  "1.05), %llu allocations in %d commands (goal 0)",
                  command == comm_test ? "tolvex_comm_test" : "card read", alone_us, kLinks,
                  worst_us, worst_ratio, static_cast<unsigned long long>(allocations),
                  kRuns * (kLinks + 1));
    const bool within = worst_ratio <= 1.05 && allocations == 0;
    state.SetLabel(std::string(what) + ": " + (within ? "within" : "OUTSIDE GOAL"));
    goal_summary += std::string("  ") + what + ": " + (within ? "within" : "OUTSIDE GOAL") + "\n";
}

void BM_Goal_Cancel(benchmark::State& state) {
    readers[0].server->with_device([](Device& d) { d.settings().card_present = false; });
    tolvex_link* link = readers[0].link;
    Deadline cancel(0); // reported as a spread; the goal is the bound below
    double worst_ms = 0;
    for (auto _ : state) {
        std::atomic<bool> started{false};
        Clock::time_point cancelled_at;
        std::thread canceller([&] {
            while (!started.load())
                std::this_thread::yield();
            // Past the last reset's settling (about 50 ms): the read frame
            // is out and the swipe wait in progress.
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            cancelled_at = Clock::now();
            tolvex_cancel(link);
        });
        char t[3][MSR_TRACK_TEXT_SIZE];
        started = true;
        const int r = tolvex_read(link, -1, t[0], t[1], t[2]);
        const Clock::time_point returned = Clock::now();
        canceller.join();
        if (r != TOLVEX_CANCELLED) {
            state.SkipWithError(("tolvex_read gave " + std::to_string(r)).c_str());
            return;
        }
        const double ms = ms_between(cancelled_at, returned);
        worst_ms = std::max(worst_ms, ms);
        cancel.add(ms);
    }
    state.counters["worst_ms"] = worst_ms;
    char what[160];
    std::snprintf(what, sizeof what,
                  "tolvex_cancel to tolvex_read's return, device reset: worst %.2f ms (goal <= "
                  "50)",
                  worst_ms);
    const bool within = worst_ms <= 50.0;
    state.SetLabel(std::string(what) + ": " + (within ? "within" : "OUTSIDE GOAL"));
    goal_summary += std::string("  ") + what + ": " + (within ? "within" : "OUTSIDE GOAL") + "\n";
}

// A swipe wait that runs its time out: the calling thread's processor time
// over the wait (it sleeps between its looks at the link).
void BM_Goal_WaitCpu(benchmark::State& state) {
    readers[1].server->with_device([](Device& d) { d.settings().card_present = false; });
    tolvex_link* link = readers[1].link;
    double worst_percent = 0;
    for (auto _ : state) {
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        const Clock::time_point start = Clock::now();
        char t[3][MSR_TRACK_TEXT_SIZE];
        const int r = tolvex_read(link, 2000, t[0], t[1], t[2]);
        const double wall_ms = ms_between(start, Clock::now());
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        if (r != TOLVEX_TIMEOUT) {
            state.SkipWithError(("tolvex_read gave " + std::to_string(r)).c_str());
            return;
        }
        const double cpu_ms = (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
        worst_percent = std::max(worst_percent, 100.0 * cpu_ms / wall_ms);
    }
    state.counters["core_percent"] = worst_percent;
    char what[160];
    std::snprintf(what, sizeof what,
                  "tolvex_read waiting 2 s for a card: %.3f %% of a core (goal < 1 %%)",
                  worst_percent);
    const bool within = worst_percent < 1.0;
    state.SetLabel(std::string(what) + ": " + (within ? "within" : "OUTSIDE GOAL"));
    goal_summary += std::string("  ") + what + ": " + (within ? "within" : "OUTSIDE GOAL") + "\n";
}

BENCHMARK_TEMPLATE(BM_Goal_Parallel, comm_test)
    ->Name("BM_Goal_Parallel/comm_test")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Goal_Parallel, card_read)
    ->Name("BM_Goal_Parallel/card_read")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Goal_Cancel)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Goal_WaitCpu)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    for (Reader& r : readers) {
        r.server = std::make_unique<tolvex::emu::PtyServer>();
        std::string error;
        bool card_ok = false;
        r.server->with_device([&](Device& d) { card_ok = make_card(d.card()); });
        if (!card_ok || !r.server->open(false, error)) {
            std::fprintf(stderr, "bench_links: cannot serve an emulator: %s\n", error.c_str());
            return 1;
        }
        tolvex::emu::PtyServer* s = r.server.get();
        r.serving = std::thread([s] {
            std::string e;
            s->run(e);
        });
        char text[256];
        if (tolvex_open(s->data_path().c_str(), 115200, &r.link, text, sizeof text) != MSR_OK) {
            std::fprintf(stderr, "bench_links: %s\n", text);
            return 1;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    if (!goal_summary.empty())
        std::printf("Goals:\n%s", goal_summary.c_str());
    benchmark::Shutdown();
    for (Reader& r : readers) {
        tolvex_close(r.link);
        r.server->stop();
        r.serving.join();
        r.server.reset();
    }
    return 0;
}
