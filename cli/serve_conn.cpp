#include "cli/serve_conn.h"

#include <algorithm>

#include "base/wipe.h"

namespace tolvex::serve {

namespace {

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Milliseconds from now to `t`, at least 0 and at most `cap`.
int ms_until(Clock::time_point t, Clock::time_point now, int cap) {
    if (t <= now)
        return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
    return static_cast<int>(std::min<long long>(ms + 1, cap));
}

bool wait_one(SocketHandle s, bool write, Clock::time_point deadline) {
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        SocketWait w;
        w.socket = s;
        w.write = write;
        wait_sockets(&w, 1, ms_until(deadline, now, 1000));
        if (w.ready)
            return true;
    }
}

} // namespace

Connection::~Connection() {
    socket_close(socket_);
}

long Connection::read(char* out, size_t n) {
    if (pos_ < in_.size()) {
        const size_t k = std::min(n, in_.size() - pos_);
        std::copy(in_.begin() + static_cast<long>(pos_), in_.begin() + static_cast<long>(pos_ + k),
                  out);
        pos_ += k;
        if (pos_ == in_.size()) {
            wipe(&in_[0], in_.capacity()); // a request's body may carry a card
            in_.clear();
            pos_ = 0;
        }
        return static_cast<long>(k);
    }
    for (;;) {
        const long got = socket_receive(socket_, out, n);
        if (got != -1)
            return got >= 0 ? got : -1;
        if (!wait_one(socket_, false, deadline_))
            return -1;
    }
}

Clock::time_point Connection::write_deadline() {
    if (!writing_) {
        writing_ = true;
        write_deadline_ = Clock::now() + write_time_;
    }
    return write_deadline_;
}

bool Connection::write(const char* data, size_t n) {
    const Clock::time_point deadline = write_deadline();
    while (n > 0) {
        const long sent = socket_send(socket_, data, n);
        if (sent < 0)
            return false;
        if (sent == 0) {
            if (!wait_one(socket_, true, deadline))
                return false;
            continue;
        }
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

bool Connection::readable() {
    return pos_ < in_.size() || wait_one(socket_, false, deadline_);
}

bool Connection::writable() {
    return wait_one(socket_, true, write_deadline());
}

ConnectionHub::ConnectionHub(ConnectionLimits limits, Serve serve, ShowsToken shows_token)
    : limits_(limits), serve_(std::move(serve)), shows_token_(std::move(shows_token)) {}

ConnectionHub::~ConnectionHub() {
    stop();
}

void ConnectionHub::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_)
        return;
    running_ = true;
    poller_ = std::thread([this] { poll_loop(); });
    for (int i = 0; i < limits_.workers + limits_.reserve; ++i) {
        const bool reserve = i >= limits_.workers;
        workers_.emplace_back([this, reserve] { work_loop(reserve); });
    }
}

void ConnectionHub::add(SocketHandle socket) {
    socket_nonblocking(socket);
    Held c(new Connection(socket, Clock::now()));
    c->deadline_ = c->since_ + seconds(limits_.idle_s);
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_)
        incoming_.push_back(std::move(c));
}

void ConnectionHub::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    ready_cv_.notify_all();
    if (poller_.joinable())
        poller_.join();
    for (std::thread& t : workers_)
        t.join();
    workers_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    incoming_.clear();
    waiting_.clear();
    ready_.clear();
}

namespace {

// Where the header that starts at `from` ends (past its CR LF CR LF), npos
// while it has not.
size_t header_end(const std::string& in, size_t from) {
    const size_t end = in.find("\r\n\r\n", from);
    return end == std::string::npos ? end : end + 4;
}

// Whether a line of the header that starts at `from` ends in a bare LF.
bool bare_line_feed(const std::string& in, size_t from) {
    const size_t end = std::min(header_end(in, from), in.size());
    for (size_t at = in.find('\n', from); at < end; at = in.find('\n', at + 1))
        if (at == from || in[at - 1] != '\r')
            return true;
    return false;
}

} // namespace

bool ConnectionHub::goes_first(const Connection& a, const Connection& b) {
    return a.trusted_ != b.trusted_ ? !a.trusted_ : a.since_ < b.since_;
}

bool ConnectionHub::header_complete(const Connection& c) const {
    return header_end(c.in_, c.pos_) != std::string::npos;
}

bool ConnectionHub::take_input(Connection& c, Clock::time_point now) {
    char buf[4096];
    const Wiped buf_wiped(buf); // a request's body may carry a card
    for (;;) {
        const long got = socket_receive(c.socket_, buf, sizeof buf);
        if (got == -1)
            return true;
        if (got <= 0)
            return false; // closed by the peer, or failed
        if (!c.started_) {
            // The header's own bound starts with its first byte.
            c.started_ = true;
            c.deadline_ = now + seconds(limits_.header_s);
        }
        c.in_.append(buf, static_cast<size_t>(got));
        if (bare_line_feed(c.in_, c.pos_))
            return false; // a line the HTTP library would skip: closed
        if (header_complete(c))
            return true;
        if (c.in_.size() - c.pos_ > limits_.max_header)
            return false;
    }
}

void ConnectionHub::enqueue_ready(Held c) {
    const size_t stop = header_end(c->in_, c->pos_);
    if (!c->trusted_ && shows_token_ && shows_token_(c->in_.substr(c->pos_, stop - c->pos_)))
        c->trusted_ = true;
    if (c->trusted_)
        ready_.push_front(std::move(c));
    else
        ready_.push_back(std::move(c));
    // Bounded as the waiting ones are: the request that has waited longest
    // goes, one that has shown the token last of all.
    while (ready_.size() > limits_.max_ready) {
        auto worst = ready_.begin();
        for (auto it = ready_.begin(); it != ready_.end(); ++it)
            if (goes_first(**it, **worst))
                worst = it;
        ready_.erase(worst);
    }
    // All: a reserve worker that wakes for a request without the token
    // leaves it to the others.
    ready_cv_.notify_all();
}

void ConnectionHub::trim() {
    // Over the bound: the connection that has waited longest goes, one that
    // has never shown the token before any that has.
    while (!waiting_.empty() && waiting_.size() > limits_.max_waiting) {
        auto worst = waiting_.begin();
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
            if (goes_first(**it, **worst))
                worst = it;
        waiting_.erase(worst);
    }
}

void ConnectionHub::poll_loop() {
    std::vector<SocketWait> waits;
    for (;;) {
        Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::milliseconds(20);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!running_)
                return;
            for (Held& c : incoming_)
                waiting_.push_back(std::move(c));
            incoming_.clear();
        }
        waits.resize(waiting_.size());
        for (size_t i = 0; i < waiting_.size(); ++i) {
            waits[i] = SocketWait();
            waits[i].socket = waiting_[i]->socket_;
            next = std::min(next, waiting_[i]->deadline_);
        }
        // New connections are taken at least every 20 ms.
        wait_sockets(waits.data(), waits.size(), std::max(1, ms_until(next, now, 20)));
        now = Clock::now();
        std::vector<Held> keep;
        keep.reserve(waiting_.size());
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < waiting_.size(); ++i) {
            Held& c = waiting_[i];
            if (waits[i].ready && !take_input(*c, now))
                continue; // closed
            if (header_complete(*c))
                enqueue_ready(std::move(c));
            else if (now < c->deadline_)
                keep.push_back(std::move(c));
            // else: silent, or too slow with its header: closed
        }
        waiting_.swap(keep);
        // Once what came has been read: the connections that sent what the
        // library would misread are gone, and do not count.
        trim();
    }
}

void ConnectionHub::work_loop(bool reserve) {
    for (;;) {
        Held c;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The ones that showed the token are at the front.
            ready_cv_.wait(lock, [this, reserve] {
                return !running_ || (!ready_.empty() && (!reserve || ready_.front()->trusted_));
            });
            if (!running_)
                return;
            c = std::move(ready_.front());
            ready_.pop_front();
        }
        c->deadline_ = Clock::now() + seconds(limits_.request_s);
        c->write_time_ = seconds(limits_.request_s);
        c->writing_ = false;
        if (serve_(*c))
            give_back(std::move(c));
    }
}

void ConnectionHub::give_back(Held c) {
    c->served_ += 1;
    if (c->served_ >= limits_.max_requests)
        return;
    const Clock::time_point now = Clock::now();
    c->since_ = now;
    c->started_ = c->pos_ < c->in_.size();
    c->deadline_ = now + seconds(c->started_ ? limits_.header_s : limits_.idle_s);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_)
        return;
    if (bare_line_feed(c->in_, c->pos_))
        return; // the next request, sent with it, is one the library would misread
    if (header_complete(*c))
        enqueue_ready(std::move(c));
    else
        incoming_.push_back(std::move(c));
}

} // namespace tolvex::serve
