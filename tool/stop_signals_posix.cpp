#include "tool/stop_signals.h"

#include <csignal>
#include <cstring>
#include <initializer_list>

namespace tolvex::tool {

namespace {

std::atomic<bool>* stop_flag = nullptr;
void (*stop_hook)() = nullptr;
std::atomic<int> last_signal{0};

extern "C" void on_stop_signal(int sig) {
    last_signal.store(sig);
    if (stop_flag != nullptr)
        stop_flag->store(true);
    if (stop_hook != nullptr)
        stop_hook();
}

} // namespace

void catch_stop_signals(std::atomic<bool>* flag, void (*hook)(), HangUp hang_up) {
    stop_flag = flag;
    stop_hook = hook;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (sig == SIGHUP && hang_up != HangUp::stops)
            continue;
        sigaction(sig, &sa, nullptr);
        sigaddset(&set, sig);
    }
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

int stop_exit_code() {
    const int sig = last_signal.load();
    return 128 + (sig == SIGTERM || sig == SIGHUP ? sig : SIGINT);
}

} // namespace tolvex::tool
