// tolvex_soak: the serial link through the shared library's exports, over
// and over, against the emulated reader on a pseudo-terminal, watching the
// process's descriptors, threads and resident memory.
//
//   tolvex_soak [--long]
//
// Two phases: 2,000 cycles of open, one command and close; then 20,000
// mixed commands and card reads (single-shot commands, text and raw card
// reads with the raw tracks decoded, writes of the card's own text with
// their status). --long runs ten times as many, for a run by hand. Each
// phase samples the process at the end of each tenth and fails when a
// result is wrong, or when the descriptor count, the thread count or the
// resident memory is higher at the end of the last tenth than at the end of
// the first. The memory may grow by TOLVEX_SOAK_SLACK_KIB: 256 KiB of
// allocator noise, more in a sanitizer build, whose runtime warms up
// (a leak of 64 bytes a step still shows there).
//
// The reader is served by a child process, so that the emulator's own
// threads and allocations stay out of what is measured. Exit code: 0 when
// every check held, 1 otherwise, 2 when the emulator could not be served.
#include "emu/device.h"
#include "emu/pty_server.h"
#include "tests/support/pty.h"
#include "tolvex.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef TOLVEX_SOAK_SLACK_KIB
#define TOLVEX_SOAK_SLACK_KIB 256
#endif

namespace {

const char* const kCardText[3] = {
    "%B4000001234567899^TOLVEX/SOAK^2912101?",
    ";4000001234567899=2912101?",
    ";011234567890123456789=1234?",
};

struct Sample {
    long descriptors = 0;
    long threads = 0;
    long resident_kib = 0;
};

// A "Name:   value" line of /proc/self/status.
long status_value(const char* name) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(name);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, name, n) == 0 && line[n] == ':') {
            value = std::atol(line + n + 1);
            break;
        }
    }
    std::fclose(f);
    return value;
}

Sample sample() {
    return Sample{tolvex::test::open_descriptors(), status_value("Threads"), status_value("VmRSS")};
}

int failures = 0;

void fail(const char* what, long step, int result) {
    if (failures < 20)
        std::fprintf(stderr, "tolvex_soak: %s failed at step %ld (result %d)\n", what, step,
                     result);
    ++failures;
}

// Polls a retrieval export while it says "no reply yet", for at most 2 s.
template <class F> int poll(F f) {
    const auto start = std::chrono::steady_clock::now();
    int r = f();
    while (r == MSR_NO_REPLY_YET &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        std::this_thread::yield();
        r = f();
    }
    return r;
}

// One step of the mixed phase; which command depends on the step number.
void mixed_step(long step) {
    static char text[3][MSR_TRACK_TEXT_SIZE];
    static unsigned char raw[3][MSR_RAW_TRACK_SIZE];
    static char decoded[MSR_DECODED_TEXT_SIZE];
    static unsigned char bytes[MSR_FIRMWARE_BUFFER_SIZE];
    int r;
    switch (step % 8) {
    case 0:
        if ((r = MSR_CommTest()) != MSR_OK)
            fail("MSR_CommTest", step, r);
        break;
    case 1:
        if ((r = MSR_Get_Firmware_Version(bytes)) != MSR_OK)
            fail("MSR_Get_Firmware_Version", step, r);
        break;
    case 2: {
        int a = 0, b = 0;
        if ((r = MSR_Check_Leading_Zero(&a, &b)) != MSR_OK)
            fail("MSR_Check_Leading_Zero", step, r);
        break;
    }
    case 3:
        if ((r = MSR_Read()) != MSR_OK ||
            (r = poll([] { return MSR_Get_Read_Data(text[0], text[1], text[2]); })) != MSR_OK ||
            std::strcmp(text[0], kCardText[0]) != 0 || std::strcmp(text[2], kCardText[2]) != 0)
            fail("card read", step, r);
        break;
    case 4:
        if ((r = MSR_Raw_Read()) != MSR_OK ||
            (r = poll([] { return MSR_Get_RawRead_Data(raw[0], raw[1], raw[2]); })) != MSR_OK ||
            MSR_DecodeTrack(decoded, raw[1], 5, 1, 11, 15) <= 0 ||
            std::strcmp(decoded, kCardText[1]) != 0)
            fail("raw card read", step, r);
        break;
    case 5:
        if ((r = MSR_Set_BPC(7, 5, 5)) != MSR_OK)
            fail("MSR_Set_BPC", step, r);
        break;
    case 6:
        if ((r = MSR_Write(kCardText[0], kCardText[1], kCardText[2])) != MSR_OK ||
            (r = poll([] { return MSR_Get_Write_Erase_Status(); })) != MSR_OK)
            fail("card write", step, r);
        break;
    default:
        if ((r = MSR_Get_CoStatus(bytes)) != MSR_OK)
            fail("MSR_Get_CoStatus", step, r);
        break;
    }
}

// Runs `steps` steps, sampling at the end of each tenth, and compares the
// first tenth's sample with the last's.
template <class F> bool phase(const char* name, long steps, F step) {
    Sample first{}, last{};
    // Sampling allocates too (the /proc files are read through stdio): its
    // first use is made here, before anything counts.
    sample();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < steps; ++i) {
        step(i);
        if ((i + 1) % (steps / 10) == 0) {
            last = sample();
            if (i + 1 == steps / 10)
                first = last;
        }
    }
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %ld steps in %.1f s; descriptors %ld -> %ld, threads %ld -> %ld, "
                "resident %ld -> %ld KiB\n",
                name, steps, s, first.descriptors, last.descriptors, first.threads, last.threads,
                first.resident_kib, last.resident_kib);
    bool ok = true;
    if (last.descriptors > first.descriptors || first.descriptors < 0) {
        std::fprintf(stderr, "tolvex_soak: %s: descriptors grew\n", name);
        ok = false;
    }
    if (last.threads > first.threads || first.threads < 0) {
        std::fprintf(stderr, "tolvex_soak: %s: threads grew\n", name);
        ok = false;
    }
    if (last.resident_kib > first.resident_kib + TOLVEX_SOAK_SLACK_KIB || first.resident_kib < 0) {
        std::fprintf(stderr, "tolvex_soak: %s: resident memory grew\n", name);
        ok = false;
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    long scale = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0) {
            scale = 10;
        } else {
            std::fprintf(stderr, "usage: tolvex_soak [--long]\n");
            return 2;
        }
    }
    tolvex::emu::PtyServer server;
    std::string error;
    bool card_ok = server.open(false, error);
    server.with_device([&](tolvex::emu::Device& d) {
        for (int t = 0; t < 3 && card_ok; ++t)
            card_ok = tolvex::emu::track_from_text(t + 1, kCardText[t], d.card().tracks[t]);
        d.settings().card_present = true;
    });
    if (!card_ok) {
        std::fprintf(stderr, "tolvex_soak: cannot serve the emulator: %s\n", error.c_str());
        return 2;
    }
    const std::string port = server.data_path();
    // The server runs in a child, started before this process has any
    // thread of its own; it ends with this process or on SIGTERM.
    const pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        static tolvex::emu::PtyServer* serving = &server;
        std::signal(SIGTERM, [](int) { serving->stop(); });
        std::string e;
        _exit(server.run(e) ? 0 : 2);
    }

    bool ok = phase("open and close", 2000 * scale, [&](long i) {
        int r = MSR_InitComm(port.c_str(), i % 2 ? 9600 : 115200);
        if (r != 1)
            fail("MSR_InitComm", i, r);
        else if ((r = MSR_CommTest()) != MSR_OK)
            fail("MSR_CommTest after the open", i, r);
        MSR_ExitComm();
    });
    if (MSR_InitComm(port.c_str(), 115200) != 1) {
        fail("MSR_InitComm", 0, 0);
    } else {
        ok = phase("mixed commands", 20000 * scale, mixed_step) && ok;
        MSR_ExitComm();
    }

    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    if (failures > 0)
        std::fprintf(stderr, "tolvex_soak: %d wrong results\n", failures);
    return ok && failures == 0 ? 0 : 1;
}
