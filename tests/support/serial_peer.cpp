#include "tests/support/serial_peer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <unistd.h>

namespace tolvex::test {

bool parse_hex(const std::string& text, std::vector<uint8_t>& out) {
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    if (digits.size() % 2)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = digits.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != 0)
            return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

std::string hex_text(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02x", x);
        s += b;
    }
    return s.empty() ? "nothing" : s;
}

SerialPeer::SerialPeer(int master, std::function<int(int)> hang_up)
    : master_(master), hang_up_(std::move(hang_up)) {
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

std::string SerialPeer::load(const std::string& list) {
    std::deque<Step> steps;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ';')) {
        std::stringstream words(item);
        std::string kind, rest;
        words >> kind;
        std::getline(words, rest);
        if (kind.empty())
            continue;
        Step s{Step::silence, {}, 0, 0, kind + rest};
        if (kind == "expect" || kind == "reply") {
            s.kind = kind == "expect" ? Step::expect : Step::reply;
            if (!parse_hex(rest, s.bytes) || s.bytes.empty())
                return "error: bad hex in '" + item + "'";
        } else if (kind == "skip") {
            s.kind = Step::skip;
            s.n = static_cast<size_t>(std::atol(rest.c_str()));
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
        steps.push_back(s);
    }
    set_steps(std::move(steps));
    extra_.clear();
    error_.clear();
    return "ok";
}

void SerialPeer::set_steps(std::deque<Step> steps) {
    // What the port sent before the script is not the script's.
    receive();
    clear_steps();
    input_.clear();
    steps_ = std::move(steps);
}

void SerialPeer::clear_steps() {
    steps_.clear();
    pausing_ = false;
    sent_ = 0;
}

void SerialPeer::advance() {
    receive();
    while (!steps_.empty() && error_.empty()) {
        Step& s = steps_.front();
        if (s.kind == Step::expect) {
            if (input_.size() < s.bytes.size())
                return;
            const Bytes got(input_.begin(), input_.begin() + s.bytes.size());
            if (got != s.bytes) {
                error_ = "expected " + hex_text(s.bytes) + ", got " +
                         hex_text(Bytes(input_.begin(), input_.end()));
                return;
            }
            input_.erase(input_.begin(), input_.begin() + s.bytes.size());
        } else if (s.kind == Step::skip) {
            if (input_.size() < s.n)
                return;
            input_.erase(input_.begin(), input_.begin() + s.n);
        } else if (s.kind == Step::reply) {
            if (!send(s.bytes))
                error_ = "could not send " + hex_text(s.bytes);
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
                while (::write(master_, chunk_.data(), chunk_.size()) > 0) {
                }
                return;
            }
            pausing_ = false;
        } else if (s.kind == Step::trickle) {
            while (sent_ < s.bytes.size()) {
                if (pausing_ && Clock::now() < pause_end_)
                    return;
                if (::write(master_, &s.bytes[sent_], 1) != 1)
                    return; // the terminal's queue is full: next time
                const auto now = Clock::now();
                if (sent_ > 0)
                    widest_gap_ = std::max(widest_gap_, now - last_sent_);
                else
                    widest_gap_ = Clock::duration::zero();
                last_sent_ = now;
                ++sent_;
                pausing_ = s.ms > 0;
                pause_end_ = now + std::chrono::milliseconds(s.ms);
                if (pausing_)
                    return;
            }
            pausing_ = false;
            sent_ = 0;
        } else if (s.kind == Step::vanish) {
            master_ = hang_up_ ? hang_up_(master_) : (::close(master_), -1);
            if (master_ >= 0)
                fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        }
        steps_.pop_front();
    }
    if (steps_.empty() && !input_.empty()) {
        if (strict_)
            extra_.insert(extra_.end(), input_.begin(), input_.end());
        input_.clear();
    }
}

int SerialPeer::wait_ms() const {
    if (!pausing_)
        return -1;
    if (!steps_.empty() && steps_.front().kind == Step::flood)
        return 1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(pause_end_ - Clock::now());
    return left.count() < 0 ? 0 : int(left.count()) + 1;
}

std::string SerialPeer::check() {
    for (;;) {
        advance();
        if (!error_.empty() || steps_.empty())
            break;
        int ms = wait_ms();
        if (ms < 0)
            ms = 100;
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, ms) == 0 && steps_.front().kind == Step::expect)
            break;
    }
    advance();
    std::string answer = "ok";
    if (!error_.empty()) {
        answer = "error: " + error_;
    } else if (!steps_.empty()) {
        answer = "error: waiting at '" + steps_.front().text + "', got " +
                 hex_text(Bytes(input_.begin(), input_.end()));
    } else if (!extra_.empty()) {
        answer = "error: unexpected bytes " + hex_text(extra_);
    }
    clear_steps();
    input_.clear();
    extra_.clear();
    error_.clear();
    return answer;
}

bool SerialPeer::send(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

std::chrono::milliseconds SerialPeer::widest_gap() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(widest_gap_);
}

void SerialPeer::receive() {
    if (master_ < 0)
        return;
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            input_.insert(input_.end(), buf, buf + n);
            log_.insert(log_.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

} // namespace tolvex::test
