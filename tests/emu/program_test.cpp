// The emulator programs' skeleton (emu/program.h) with a stand-in server:
// each case runs the skeleton in a child process whose standard streams are
// pipes, and checks what the child says and how it ends. The three programs
// differ only in their servers, so what holds here holds for each.
#include "emu/program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/clock.h"

namespace {

using namespace tolvex::emu;
using tolvex::test::Clock;

// Answers "ping" itself, says on standard output whether the card options
// reached the model before it started, and says when it is stopped.
class StandInServer final : public ProgramServer {
  public:
    explicit StandInServer(bool fails) : fails_(fails) {}
    void with_device(const std::function<void(Device&)>& f) override { f(device_); }
    bool start(std::string& error) override {
        card_present_at_start_ = device_.settings().card_present;
        if (fails_)
            error = "no controller";
        return !fails_;
    }
    std::string ready_text() override {
        return std::string("ready card-present ") + (card_present_at_start_ ? "on" : "off") + "\n";
    }
    bool request(const std::string& line, std::string& answer) override {
        if (line != "ping")
            return false;
        answer = "pong";
        return true;
    }
    void stop() override {
        std::fputs("stopped\n", stdout);
        std::fflush(stdout);
    }

  private:
    bool fails_;
    bool card_present_at_start_ = false;
    Device device_;
};

struct ChildRun {
    std::string out, err;
    int status = -1;
};

// Reads `fd` into `into` until end of file or the deadline; whether it saw
// the end.
bool read_all(int fd, std::string& into, Clock::time_point deadline) {
    char chunk[512];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        into.append(chunk, static_cast<size_t>(n));
    }
}

// Runs the skeleton with `args` in a child. `input` goes to its standard
// input; then, when `signal` is not 0, the signal is sent once the child
// says it serves (standard input stays open), else standard input is
// closed. Loose bounds: a child that does not end is killed and the case
// fails.
ChildRun run(std::vector<std::string> args, const std::string& input, int signal = 0,
             bool fails = false) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            ::close(fd);
        args.insert(args.begin(), "tolvex-emu-test");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        StandInServer server(fails);
        const int code = run_program(static_cast<int>(args.size()), argv.data(), "tolvex-emu-test",
                                     "a stand-in", server);
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    ChildRun r;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    if (signal != 0) {
        // Once the ready line is out the signal handlers are in place; once
        // every request has its answer the child waits on its input.
        const auto lines = [&r] { return std::count(r.out.begin(), r.out.end(), '\n'); };
        const auto wanted = 1 + std::count(input.begin(), input.end(), '\n');
        char c;
        while (lines() < wanted && ::read(out[0], &c, 1) == 1)
            r.out += c;
        ::kill(child, signal);
    } else {
        ::close(in[1]);
    }
    const bool ended = read_all(out[0], r.out, deadline) && read_all(err[0], r.err, deadline);
    EXPECT_TRUE(ended) << "the program did not end; its output: " << r.out;
    if (!ended)
        ::kill(child, SIGKILL);
    ::waitpid(child, &r.status, 0);
    if (signal != 0)
        ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return r;
}

int exit_code(const ChildRun& r) {
    return WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

TEST(EmuProgram, AnswersEachRequestLineInOrderThenStopsAtEndOfInput) {
    // The server's own request, the control language, a line end of "\r\n",
    // a request that is neither, and a last line without its line end.
    const ChildRun r = run({}, "ping\nswipe\r\ncard-present on\nno-such-request\nping");
    EXPECT_EQ(r.out, "ready card-present off\n"
                     "pong\n"
                     "ok\n"
                     "ok\n"
                     "error: unknown request \"no-such-request\"\n"
                     "pong\n"
                     "stopped\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(exit_code(r), 0);
}

TEST(EmuProgram, TheCardOptionsReachTheModelBeforeTheServerStarts) {
    const ChildRun r = run({"--card-present"}, "");
    EXPECT_EQ(r.out, "ready card-present on\nstopped\n");
    EXPECT_EQ(exit_code(r), 0);
}

TEST(EmuProgram, AStopSignalEndsServingAndTheServerIsStopped) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        const ChildRun r = run({}, "ping\n", sig);
        EXPECT_EQ(r.out, "ready card-present off\npong\nstopped\n");
        EXPECT_EQ(exit_code(r), 0);
    }
}

TEST(EmuProgram, FailuresSayWhatWentWrongWithTheirExitCodes) {
    struct Case {
        std::vector<std::string> args;
        bool start_fails;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {{"--bogus"},
         false,
         2,
         "tolvex-emu-test: unknown option '--bogus'; see tolvex-emu-test --help\n"},
        {{"--faults", "nope"}, false, 2, "tolvex-emu-test: --faults: unknown fault \"nope\"\n"},
        {{"--card", "/nonexistent/card.json"},
         false,
         2,
         "tolvex-emu-test: cannot read /nonexistent/card.json\n"},
        {{"--trace", "/nonexistent/trace"},
         false,
         1,
         "tolvex-emu-test: cannot write /nonexistent/trace\n"},
        {{}, true, 1, "tolvex-emu-test: no controller\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(start fails)") : c.args[0]);
        const ChildRun r = run(c.args, "", 0, c.start_fails);
        EXPECT_EQ(exit_code(r), c.code);
        EXPECT_EQ(r.err, c.err);
        // Nothing served, so nothing to stop.
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
