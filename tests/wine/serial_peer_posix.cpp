// tolvex-serial-peer: the far end of a serial port for Windows test programs
// running under Wine, which cannot start or signal a Linux process of their
// own.
//
//   tolvex-serial-peer DOSDEVICES_DIR [LIFETIME_S]
//
// Makes two pseudo-terminals, the data port and the control port, links them
// into the Wine prefix as the first two free comN (N from 20 up) and prints
// "COMa COMb" on stdout. The test program opens COMa as the library's port
// and COMb to drive the peer with lines of text, each answered with one
// line:
//
//   steps STEP; STEP; ...   replace the script for the data port ("ok")
//   check                   run the script as far as the input allows, then
//                           answer "ok" or "error: WHAT" and clear it
//   line                    the data port's settings as the driver holds
//                           them: "baud 9600 csize 8 parenb 0 cstopb 0
//                           crtscts 0"
//   flow crtscts|none       set or clear hardware flow control on the data
//                           port ("ok")
//   gap                     the longest time between two bytes of the last
//                           trickle, in ms ("gap 4"): how well it kept pace
//   quit                    end ("ok")
//
// The steps are those of the scripted serial peer the pty tests use too
// (tests/support/serial_peer.h), run on the data port; here "vanish" closes
// the data port's terminal and makes a new one under the same comN, as if
// the device were unplugged and plugged in again. A new "steps" ends a
// flood or trickle still running. A byte received while no expect step is
// waiting is an error too, so a script checks a frame byte for byte and
// that nothing follows it.
//
// The peer removes its links and exits on SIGTERM, SIGINT, "quit", or after
// LIFETIME_S seconds (default 300), so a crashed test leaves nothing behind.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "tests/support/serial_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvex::test::SerialPeer;

volatile sig_atomic_t stop_requested = 0;
void on_signal(int) {
    stop_requested = 1;
}

struct Pty {
    int master = -1;
    int slave = -1;
    std::string link;
};

bool make_pty(Pty& p) {
    char name[256];
    if (openpty(&p.master, &p.slave, name, nullptr, nullptr) != 0)
        return false;
    termios t{};
    tcgetattr(p.slave, &t);
    cfmakeraw(&t);
    tcsetattr(p.slave, TCSANOW, &t);
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
    p.link = name; // the slave's path until linked
    return true;
}

// Claims the first free comN at or above `from`: symlink() fails when the
// name is taken, which makes concurrent peers safe without a lock.
int link_port(const std::string& dir, Pty& p, int from) {
    const std::string target = p.link;
    for (int n = from; n < 1000; ++n) {
        std::string path = dir + "/com" + std::to_string(n);
        if (symlink(target.c_str(), path.c_str()) == 0) {
            p.link = path;
            return n;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Hangs up the terminal behind p's link and puts a new one in its place:
// the host's handle to the old one fails from now on, and a new open of the
// same comN reaches the new one.
bool renew(Pty& p) {
    const std::string link = p.link;
    close(p.master);
    close(p.slave);
    if (!make_pty(p))
        return false;
    const std::string target = p.link;
    p.link = link;
    unlink(link.c_str());
    return symlink(target.c_str(), link.c_str()) == 0;
}

speed_t baud_of(speed_t s) {
    static const struct {
        speed_t code;
        unsigned baud;
    } table[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},   {B9600, 9600},
                 {B19200, 19200},   {B38400, 38400},   {B57600, 57600}, {B115200, 115200},
                 {B230400, 230400}, {B460800, 460800}, {B0, 0}};
    for (const auto& e : table)
        if (e.code == s)
            return e.baud;
    return s; // not a standard rate: report the code itself
}

std::string line_settings(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return std::string("error: tcgetattr: ") + std::strerror(errno);
    int csize = (t.c_cflag & CSIZE) == CS8 ? 8 : (t.c_cflag & CSIZE) == CS7 ? 7 : 6;
    std::ostringstream s;
    s << "baud " << baud_of(cfgetospeed(&t)) << " csize " << csize << " parenb "
      << ((t.c_cflag & PARENB) ? 1 : 0) << " cstopb " << ((t.c_cflag & CSTOPB) ? 1 : 0)
      << " crtscts " << ((t.c_cflag & CRTSCTS) ? 1 : 0);
    return s.str();
}

std::string set_flow(int fd, const std::string& how) {
    termios t{};
    if (tcgetattr(fd, &t) != 0)
        return "error: tcgetattr";
    if (how == "crtscts")
        t.c_cflag |= CRTSCTS;
    else if (how == "none")
        t.c_cflag &= ~CRTSCTS;
    else
        return "error: flow crtscts|none";
    return tcsetattr(fd, TCSANOW, &t) == 0 ? "ok" : "error: tcsetattr";
}

bool write_line(int fd, const std::string& text) {
    std::string line = text + "\n";
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n > 0)
            done += size_t(n);
        else if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: tolvex-serial-peer DOSDEVICES_DIR [LIFETIME_S]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int lifetime_s = argc > 2 ? std::atoi(argv[2]) : 300;
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    signal(SIGPIPE, SIG_IGN);

    Pty data, control;
    if (!make_pty(data) || !make_pty(control)) {
        std::perror("tolvex-serial-peer: openpty");
        return 1;
    }
    int data_n = link_port(dir, data, 20);
    int control_n = data_n < 0 ? -1 : link_port(dir, control, data_n + 1);
    if (data_n < 0 || control_n < 0) {
        std::fprintf(stderr, "tolvex-serial-peer: cannot link ports into %s\n", dir.c_str());
        if (data_n >= 0)
            unlink(data.link.c_str());
        return 1;
    }
    std::printf("COM%d COM%d\n", data_n, control_n);
    std::fflush(stdout);

    SerialPeer peer(data.master, [&data](int) { return renew(data) ? data.master : -1; });
    std::string pending_line;
    const auto end = Clock::now() + std::chrono::seconds(lifetime_s);
    while (!stop_requested && Clock::now() < end) {
        pollfd fds[2] = {{data.master, POLLIN, 0}, {control.master, POLLIN, 0}};
        int ms = peer.wait_ms();
        poll(fds, 2, ms < 0 || ms > 200 ? 200 : ms);
        peer.advance();
        char buf[512];
        ssize_t n = read(control.master, buf, sizeof buf);
        if (n <= 0)
            continue;
        pending_line.append(buf, size_t(n));
        size_t nl;
        bool quit = false;
        while ((nl = pending_line.find_first_of("\r\n")) != std::string::npos) {
            std::string line = pending_line.substr(0, nl);
            pending_line.erase(0, nl + 1);
            if (line.empty())
                continue;
            std::string word = line.substr(0, line.find(' '));
            std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
            std::string answer;
            if (word == "steps")
                answer = peer.load(rest);
            else if (word == "check")
                answer = peer.check();
            else if (word == "line")
                answer = line_settings(data.slave);
            else if (word == "flow")
                answer = set_flow(data.slave, rest);
            else if (word == "gap")
                answer = "gap " + std::to_string(peer.widest_gap().count());
            else if (word == "quit")
                answer = "ok", quit = true;
            else
                answer = "error: unknown command '" + word + "'";
            write_line(control.master, answer);
        }
        if (quit)
            break;
    }
    unlink(data.link.c_str());
    unlink(control.link.c_str());
    return 0;
}
