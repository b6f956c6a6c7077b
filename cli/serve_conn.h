// The connections of `tolvex serve`, held so that none can starve the page.
//
// A local program (or a web site, through the browser) can open many
// connections and send nothing, or a byte now and then. So a connection
// takes no request worker while its request's header is on its way: one
// poller holds every waiting connection, with bounds on
//  - the time from a connection's start (or the end of its last request) to
//    its first byte: the keep-alive idle limit;
//  - the time from that first byte to the end of the header;
//  - the header's size;
//  - the connections waiting at once, and the whole requests waiting for a
//    worker: beyond either bound the one that has waited longest is closed,
//    one that has shown the page's token last of all;
// and hands a connection to a worker once its header is whole, ended as the
// HTTP library ends it (CR LF CR LF). A line ended by a bare LF, which the
// library would skip while it waits on for an end, closes the connection:
// such a request could only hold a worker until its deadline. Connections
// that have shown the page's token go first, and a reserve of workers takes
// only those (so that answers stuck on a peer that does not read cannot hold
// up the page's actions). A worker reads the body and writes the answer with
// deadlines of its own.
//
// Portable: the sockets are the OS seam's (serve_os.h), the HTTP is the
// caller's (`serve` runs one request on a connection).
#pragma once

#include "cli/serve_os.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::serve {

struct ConnectionLimits {
    size_t max_waiting = 64;   // connections waiting for a request, at once
    size_t max_ready = 64;     // whole requests waiting for a worker, at once
    double idle_s = 5;         // to a request's first byte
    double header_s = 4;       // from its first byte to the end of its header
    double request_s = 5;      // for a worker to read the body and write the answer
    size_t max_header = 16384; // bytes of request line and headers
    size_t max_requests = 100; // on one connection
    int workers = 4;
    int reserve = 1; // more workers that take only requests showing the token
};

using Clock = std::chrono::steady_clock;

class Connection {
  public:
    Connection(SocketHandle socket, Clock::time_point now) : socket_(socket), since_(now) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // For the worker, within the request's deadline. read() gives what is
    // buffered first; >0 bytes, 0 when the peer closed, -1 on a failure or
    // the deadline.
    long read(char* out, size_t n);
    // All of `n` bytes, or false (a failure, or the deadline).
    bool write(const char* data, size_t n);
    // Whether read() would give something before the deadline.
    bool readable();
    bool writable();
    SocketHandle socket() const { return socket_; }
    // True for the last request the connection may carry.
    bool last_request(const ConnectionLimits& limits) const {
        return served_ + 1 >= limits.max_requests;
    }

  private:
    friend class ConnectionHub;
    SocketHandle socket_;
    std::string in_; // received, not yet read by the worker
    size_t pos_ = 0; // of in_
    // The answer's own bound starts with its first byte: an action may wait
    // long for a swipe before it answers.
    Clock::time_point write_deadline();

    Clock::time_point since_;    // accepted, or the last request ended
    Clock::time_point deadline_; // of the wait, or of reading the request
    Clock::duration write_time_{};
    bool writing_ = false; // the answer's first byte has been written
    Clock::time_point write_deadline_;
    bool started_ = false; // a byte of the next request has come
    bool trusted_ = false; // a request has shown the token
    size_t served_ = 0;
};

class ConnectionHub {
  public:
    // Runs one request; true when the connection stays open for another.
    using Serve = std::function<bool(Connection&)>;
    // Whether a whole request header shows the page's token.
    using ShowsToken = std::function<bool(const std::string& header)>;

    ConnectionHub(ConnectionLimits limits, Serve serve, ShowsToken shows_token);
    ~ConnectionHub();
    ConnectionHub(const ConnectionHub&) = delete;
    ConnectionHub& operator=(const ConnectionHub&) = delete;

    // Starts the poller and the workers.
    void start();
    // Takes a connection just accepted (from the accepting thread).
    void add(SocketHandle socket);
    // Closes every connection and ends the threads; a worker's request in
    // progress is waited for.
    void stop();

    const ConnectionLimits& limits() const { return limits_; }

  private:
    using Held = std::unique_ptr<Connection>;
    void poll_loop();
    void work_loop(bool reserve);
    // Under the lock: receives what a waiting connection sent; false when
    // it is to be closed.
    bool take_input(Connection& c, Clock::time_point now);
    bool header_complete(const Connection& c) const;
    // Which of two connections is closed first when there are too many.
    static bool goes_first(const Connection& a, const Connection& b);
    void enqueue_ready(Held c);
    void trim();            // under the lock: the bound on connections at once
    void give_back(Held c); // from a worker, after a request

    ConnectionLimits limits_;
    Serve serve_;
    ShowsToken shows_token_;
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool running_ = false;
    std::vector<Held> incoming_; // accepted, not yet seen by the poller
    std::vector<Held> waiting_;  // the poller's
    std::deque<Held> ready_;     // whole headers; shown the token first
    std::thread poller_;
    std::vector<std::thread> workers_;
};

} // namespace tolvex::serve
