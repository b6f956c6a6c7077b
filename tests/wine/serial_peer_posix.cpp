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
// Script steps, run in order on the data port:
//   expect HEX    the next bytes the library sends must be these
//   reply HEX     send these bytes
//   pause MS      wait before the next step
//   silence       nothing more (bytes received from here on are an error)
//   flood MS HEX  send these bytes over and over, as fast as the port takes
//                 them, for MS milliseconds
//   trickle MS HEX  send these bytes one at a time, MS milliseconds apart
//   vanish        hang up: close the data port's terminal, then make a new
//                 one under the same comN, as if the device were unplugged
//                 and plugged in again
// A new "steps" ends a flood or trickle still running.
// A byte received while no expect step is waiting is an error too, so a
// script checks a frame byte for byte and that nothing follows it.
//
// The peer removes its links and exits on SIGTERM, SIGINT, "quit", or after
// LIFETIME_S seconds (default 300), so a crashed test leaves nothing behind.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s.empty() ? "nothing" : s;
}

bool parse_hex(const std::string& text, std::vector<uint8_t>& out) {
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    if (digits.size() % 2)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        std::string pair = digits.substr(i, 2);
        long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != 0)
            return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

struct Step {
    enum Kind { expect, reply, pause, silence, flood, trickle, vanish } kind;
    std::vector<uint8_t> bytes;
    int ms = 0;
    std::string text;
};

class Peer {
  public:
    explicit Peer(Pty& data) : data_(data) {}

    std::string load(const std::string& list) {
        clear();
        std::stringstream in(list);
        std::string item;
        while (std::getline(in, item, ';')) {
            std::stringstream words(item);
            std::string kind, rest;
            words >> kind;
            std::getline(words, rest);
            if (kind.empty())
                continue;
            Step s{Step::silence, {}, 0, kind + rest};
            if (kind == "expect" || kind == "reply") {
                s.kind = kind == "expect" ? Step::expect : Step::reply;
                if (!parse_hex(rest, s.bytes) || s.bytes.empty())
                    return "error: bad hex in '" + item + "'";
            } else if (kind == "pause") {
                s.kind = Step::pause;
                s.ms = std::atoi(rest.c_str());
            } else if (kind == "flood" || kind == "trickle") {
                s.kind = kind == "flood" ? Step::flood : Step::trickle;
                std::stringstream args(rest);
                std::string hex_part;
                args >> s.ms;
                std::getline(args, hex_part);
                if (s.ms <= 0 || !parse_hex(hex_part, s.bytes) || s.bytes.empty())
                    return "error: bad '" + item + "'";
            } else if (kind == "vanish") {
                s.kind = Step::vanish;
            } else if (kind != "silence") {
                return "error: unknown step '" + item + "'";
            }
            steps_.push_back(s);
        }
        return "ok";
    }

    // Takes what the library sent and runs every step that can run now.
    void advance() {
        receive();
        while (!steps_.empty() && error_.empty()) {
            Step& s = steps_.front();
            if (s.kind == Step::expect) {
                if (input_.size() < s.bytes.size())
                    return;
                std::vector<uint8_t> got(input_.begin(), input_.begin() + s.bytes.size());
                if (got != s.bytes) {
                    std::vector<uint8_t> all(input_.begin(), input_.end());
                    error_ = "expected " + hex(s.bytes) + ", got " + hex(all);
                    return;
                }
                input_.erase(input_.begin(), input_.begin() + s.bytes.size());
            } else if (s.kind == Step::reply) {
                if (!send(s.bytes))
                    error_ = "could not send " + hex(s.bytes);
            } else if (s.kind == Step::pause) {
                if (!pausing_) {
                    pausing_ = true;
                    pause_end_ = Clock::now() + std::chrono::milliseconds(s.ms);
                }
                if (Clock::now() < pause_end_)
                    return;
                pausing_ = false;
            } else if (s.kind == Step::flood) {
                if (!pausing_) {
                    pausing_ = true;
                    pause_end_ = Clock::now() + std::chrono::milliseconds(s.ms);
                    chunk_.clear();
                    while (chunk_.size() < 256)
                        chunk_.insert(chunk_.end(), s.bytes.begin(), s.bytes.end());
                }
                if (Clock::now() < pause_end_) {
                    // As much as the terminal takes now; the rest next time.
                    while (write(data_.master, chunk_.data(), chunk_.size()) > 0) {
                    }
                    return;
                }
                pausing_ = false;
            } else if (s.kind == Step::trickle) {
                if (sent_ < s.bytes.size()) {
                    if (pausing_ && Clock::now() < pause_end_)
                        return;
                    if (write(data_.master, &s.bytes[sent_], 1) == 1) {
                        const auto now = Clock::now();
                        if (sent_ > 0)
                            widest_gap_ = std::max(widest_gap_, now - last_sent_);
                        else
                            widest_gap_ = Clock::duration::zero();
                        last_sent_ = now;
                        ++sent_;
                    }
                    pausing_ = true;
                    pause_end_ = Clock::now() + std::chrono::milliseconds(s.ms);
                    return;
                }
                pausing_ = false;
                sent_ = 0;
            } else if (s.kind == Step::vanish) {
                if (!renew(data_))
                    error_ = "could not make a new data port";
            }
            steps_.pop_front();
        }
        if (steps_.empty() && !input_.empty()) {
            extra_.insert(extra_.end(), input_.begin(), input_.end());
            input_.clear();
        }
    }

    // Milliseconds until a pause ends, or -1 when no pause runs.
    int wait_ms() const {
        if (!pausing_)
            return -1;
        if (!steps_.empty() && steps_.front().kind == Step::flood)
            return 1;
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(pause_end_ - Clock::now());
        return left.count() < 0 ? 0 : int(left.count()) + 1;
    }

    // Runs the script as far as it goes: through its pauses and replies,
    // and through expects as long as bytes keep coming (the library's write
    // has completed before the test asks, but the terminal may still be
    // passing the bytes on).
    std::string check() {
        for (;;) {
            advance();
            if (!error_.empty() || steps_.empty())
                break;
            int ms = wait_ms();
            if (ms < 0)
                ms = 100;
            pollfd p{data_.master, POLLIN, 0};
            if (poll(&p, 1, ms) == 0 && steps_.front().kind == Step::expect)
                break;
        }
        advance();
        std::string answer = "ok";
        if (!error_.empty()) {
            answer = "error: " + error_;
        } else if (!steps_.empty()) {
            std::vector<uint8_t> got(input_.begin(), input_.end());
            answer = "error: waiting at '" + steps_.front().text + "', got " + hex(got);
        } else if (!extra_.empty()) {
            answer = "error: unexpected bytes " + hex(extra_);
        }
        clear();
        return answer;
    }

    long long widest_gap_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(widest_gap_).count();
    }

  private:
    void clear() {
        steps_.clear();
        input_.clear();
        extra_.clear();
        error_.clear();
        pausing_ = false;
        sent_ = 0;
    }

    void receive() {
        uint8_t buf[512];
        for (;;) {
            ssize_t n = read(data_.master, buf, sizeof buf);
            if (n > 0) {
                input_.insert(input_.end(), buf, buf + n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
    }

    bool send(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(data_.master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += size_t(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return false;
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{data_.master, POLLOUT, 0};
                poll(&p, 1, 100);
            }
        }
        return true;
    }

    Pty& data_;
    std::deque<Step> steps_;
    std::deque<uint8_t> input_;
    std::vector<uint8_t> extra_;
    std::string error_;
    bool pausing_ = false;
    Clock::time_point pause_end_;
    std::vector<uint8_t> chunk_; // a flood's bytes, repeated
    size_t sent_ = 0;            // a trickle's bytes sent so far
    Clock::time_point last_sent_;
    Clock::duration widest_gap_{};
};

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

    Peer peer(data);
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
                answer = "gap " + std::to_string(peer.widest_gap_ms());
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
