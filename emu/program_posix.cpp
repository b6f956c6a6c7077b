#include "emu/program.h"

#include "emu/card_options.h"
#include "emu/control.h"
#include "tool/help_format.h"
#include "tool/stop_signals.h"
#include "tool/version.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

namespace tolvex::emu {

namespace {

std::atomic<bool> stopping{false};
std::atomic<ProgramServer*> serving{nullptr};
std::atomic<int> stop_write{-1};

// In the signal handler: a byte into the stop pipe, and the server's own
// interrupt.
void on_stop() {
    const int fd = stop_write.load();
    if (fd >= 0) {
        const char c = 1;
        // A full pipe already holds a stop.
        [[maybe_unused]] const ssize_t n = ::write(fd, &c, 1);
    }
    if (ProgramServer* s = serving.load())
        s->interrupt();
}

void answer_request(ProgramServer& server, std::string line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::string answer;
    if (!server.request(line, answer))
        server.with_device([&](Device& d) { answer = apply_control(d, line); });
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
}

} // namespace

bool ProgramServer::serve(int stop_fd, std::string& error) {
    std::string pending;
    char chunk[4096];
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            error = std::string("cannot wait for standard input: ") + std::strerror(errno);
            return false;
        }
        if (fds[1].revents != 0)
            return true;
        if (fds[0].revents == 0)
            continue;
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // End of input, or input that cannot be read: serving is over.
        if (n <= 0)
            break;
        pending.append(chunk, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            answer_request(*this, pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    // A last request without its line end.
    if (!pending.empty())
        answer_request(*this, pending);
    return true;
}

int run_program(int argc, char** argv, const char* name, const char* description,
                ProgramServer& server) {
    CardOptions options;
    std::string error;
    CLI::App app(description, name);
    help::use_tool_words(app);
    server.add_options(app);
    add_card_options(app, options);
    app.set_version_flag("--version", tool::version_line(name), "show the version and exit");
    if (const std::optional<int> done = help::parse(app, argc, argv))
        return *done;
    auto fail = [name](int code, const std::string& message) {
        std::fprintf(stderr, "%s: %s\n", name, message.c_str());
        return code;
    };
    if (!finish_card_options(options, error))
        return fail(2, error);

    std::shared_ptr<std::FILE> trace;
    server.with_device([&](Device& d) {
        apply_card_options(options, d);
        trace = start_trace(options, d, error);
    });
    if (!options.trace_file.empty() && trace == nullptr)
        return fail(1, error);

    int stop_pipe[2];
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(1, std::string("cannot make a pipe: ") + std::strerror(errno));
    stop_write = stop_pipe[1];
    serving = &server;
    tool::catch_stop_signals(&stopping, on_stop, tool::HangUp::stops);
    std::signal(SIGPIPE, SIG_IGN);

    int code = 0;
    if (!server.start(error)) {
        code = fail(1, error);
    } else {
        std::fputs(server.ready_text().c_str(), stdout);
        std::fflush(stdout);
        // A stop signal before serving began leaves its byte in the pipe.
        if (!server.serve(stop_pipe[0], error))
            code = fail(1, error);
        serving = nullptr;
        server.stop();
    }
    serving = nullptr;
    stop_write = -1;
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
    return code;
}

} // namespace tolvex::emu
