#include "tests/support/serial_rig.h"

#include "emu/pty_server.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tolvex::test {

namespace {

std::unique_ptr<tolvex::emu::PtyServer> server;
std::thread server_thread;
std::string port;
int control_fd = -1;

} // namespace

bool rig_start(std::string& error) {
    const char* env_port = std::getenv("TOLVEX_E2E_PORT");
    const char* env_control = std::getenv("TOLVEX_E2E_CONTROL");
    std::string control_path;
    if (env_port != nullptr && env_control != nullptr) {
        port = env_port;
        control_path = env_control;
    } else {
        server = std::make_unique<tolvex::emu::PtyServer>();
        if (!server->open(true, error))
            return false;
        port = server->data_path();
        control_path = server->control_path();
        server_thread = std::thread([] {
            std::string e;
            server->run(e);
        });
    }
    control_fd = ::open(control_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (control_fd < 0) {
        error = control_path + ": " + std::strerror(errno);
        return false;
    }
    termios t{};
    if (tcgetattr(control_fd, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(control_fd, TCSANOW, &t);
    }
    return true;
}

void rig_stop() {
    if (control_fd >= 0)
        ::close(control_fd);
    control_fd = -1;
    if (server) {
        server->stop();
        server_thread.join();
        server.reset();
    }
}

const char* rig_port() {
    return port.c_str();
}

bool rig_control_write(const std::string& text) {
    return ::write(control_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool rig_control_read_byte(char& c) {
    pollfd p{control_fd, POLLIN, 0};
    return poll(&p, 1, 20) > 0 && ::read(control_fd, &c, 1) == 1;
}

} // namespace tolvex::test
