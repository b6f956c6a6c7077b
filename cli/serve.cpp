#include "cli/serve.h"

#include "base/wipe.h"
#include "cli/json_out.h"
#include "cli/serve_assets.h"
#include "cli/serve_conn.h"
#include "cli/serve_device.h"
#include "cli/serve_gate.h"
#include "cli/serve_os.h"
#include "cli/serve_watch.h"

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace tolvex::serve {

namespace {

// The page may only load its own files and talk to its own server: no
// inline script or style, no other origin, no framing, no form posts.
const char content_security_policy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'";

// Largest request body taken: a card image is well under 4 KiB.
constexpr size_t max_body = 64 * 1024;

const Asset* find_asset(const std::string& path) {
    const std::string p = path == "/" ? "/index.html" : path;
    for (const Asset* a = assets; a->path != nullptr; ++a)
        if (p == a->path)
            return a;
    return nullptr;
}

bool is_asset(const std::string& path) {
    return find_asset(path) != nullptr;
}

bool is_action(const cli::CommandTable& commands, const std::string& name) {
    return name == "cancel" || name == "devices" || name == "release" ||
           DeviceService::knows(commands, name);
}

std::string make_token() {
    uint8_t bytes[16];
    if (!random_bytes(bytes, sizeof bytes))
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string t;
    for (uint8_t b : bytes) {
        t += digits[b >> 4];
        t += digits[b & 15];
    }
    return t;
}

// "127.0.0.1:8080", "[::1]:8080", "localhost:0"; false when not ADDRESS:PORT.
bool parse_listen(const std::string& s, std::string& address, int& port) {
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= s.size() || s.size() - colon > 6)
        return false;
    address = s.substr(0, colon);
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    else if (address.find(':') != std::string::npos)
        return false;
    if (address == "localhost")
        address = "127.0.0.1";
    port = 0;
    for (size_t i = colon + 1; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        port = port * 10 + (s[i] - '0');
    }
    return port <= 65535 && is_ip_literal(address);
}

bool is_loopback(const std::string& address) {
    return address.compare(0, 4, "127.") == 0 || address == "::1";
}

std::string json_refusal(const std::string& reason) {
    std::string escaped;
    for (char c : reason) {
        if (c == '"' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return "{\"ok\":false,\"error\":{\"kind\":\"refused\",\"message\":\"" + escaped + "\"}}";
}

// Whether the request a worker of this thread runs has been read whole (its
// body included) and answered by the page's own handlers: only then does
// its connection stay open for another. A request refused before its body
// was read (by the gate, or by the HTTP library itself) ends its connection,
// so that the body is never read as a request of its own.
thread_local bool request_read_whole = false;

// An action's body, counted or chunked, up to max_body; false (with the
// refusal in `res`) past it or when the body breaks off.
bool read_body(const httplib::ContentReader& content, std::string& body, httplib::Response& res) {
    bool over = false;
    const bool ok = content([&](const char* data, size_t n) {
        if (body.size() + n > max_body) {
            over = true;
            return false;
        }
        body.append(data, n);
        return true;
    });
    if (ok && !over)
        return true;
    res.status = over ? 413 : 400;
    res.set_header("Connection", "close");
    res.set_content(json_refusal(over ? "the request's body is larger than 64 KiB"
                                      : "the request's body is not whole"),
                    "application/json");
    return false;
}

// The request's bytes as the connection hub holds them, within its deadline.
class HubStream : public httplib::Stream {
  public:
    explicit HubStream(Connection& c) : c_(c) {}
    bool is_readable() const override { return c_.readable(); }
    bool is_writable() const override { return c_.writable(); }
    ssize_t read(char* ptr, size_t size) override { return c_.read(ptr, size); }
    ssize_t write(const char* ptr, size_t size) override {
        return c_.write(ptr, size) ? static_cast<ssize_t>(size) : -1;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = 0;
    }
    socket_t socket() const override { return static_cast<socket_t>(c_.socket()); }

  private:
    Connection& c_;
};

// The browser is opened on a file that sends it on to the page's address
// (as notebook servers do): the address holds the token, and a program's
// command line is there for every local user to read. The file is the
// user's only, and removed once the page has loaded (or at the end).
class BrowserHandoff {
  public:
    ~BrowserHandoff() { remove(); }
    void open(const std::string& url) {
        std::string escaped;
        for (char c : url)
            escaped += c == '&' ? "&amp;" : c == '"' ? "&quot;" : std::string(1, c);
        const std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                                 "<meta name=\"referrer\" content=\"no-referrer\">"
                                 "<meta http-equiv=\"refresh\" content=\"0;url=" +
                                 escaped + "\"><title>Tolvex</title></head><body><p><a href=\"" +
                                 escaped + "\">Open the Tolvex web page</a></p></body></html>\n";
        std::lock_guard<std::mutex> lock(mutex_);
        if (!write_handoff_file(html, path_, folder_))
            return;
        if (!open_browser(path_)) {
            remove_handoff_file(path_, folder_);
            path_.clear();
            folder_.clear();
        }
    }
    void remove() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (path_.empty())
            return;
        remove_handoff_file(path_, folder_);
        path_.clear();
        folder_.clear();
    }

  private:
    std::mutex mutex_;
    std::string path_, folder_;
};

// cpp-httplib's server with its connections held by a ConnectionHub:
// httplib accepts and parses, the hub decides when a connection gets a
// worker and how long it may take.
class PageServer : public httplib::Server {
  public:
    explicit PageServer(const std::string& token)
        : hub_(
              ConnectionLimits(),
              [this](Connection& c) {
                  HubStream stream(c);
                  bool closed = false;
                  request_read_whole = false;
                  const bool ok =
                      process_request(stream, c.last_request(hub_.limits()), closed, nullptr);
                  return ok && !closed && request_read_whole;
              },
              [token](const std::string& header) { return header_shows_token(header, token); }) {
        // The accepting thread hands each connection to the hub at once.
        new_task_queue = [this] { return new HubQueue(hub_); };
    }

  private:
    class HubQueue : public httplib::TaskQueue {
      public:
        explicit HubQueue(ConnectionHub& hub) : hub_(hub) { hub_.start(); }
        void enqueue(std::function<void()> fn) override { fn(); }
        void shutdown() override { hub_.stop(); }

      private:
        ConnectionHub& hub_;
    };

    bool process_and_close_socket(socket_t sock) override {
        hub_.add(static_cast<SocketHandle>(sock));
        return true;
    }

    ConnectionHub hub_;
};

} // namespace

void add_serve_options(CLI::App& serve, ServeOptions& o) {
    serve.add_option("--port-name", o.port_name, "the same as --port (an older name)")
        ->type_name("NAME");
    serve
        .add_option("--listen", o.listen,
                    "address and port to serve the page on (127.0.0.1 only unless given; "
                    "port 0 picks a free one)")
        ->type_name("ADDRESS:PORT")
        ->capture_default_str();
    serve.add_flag("--no-browser", o.no_browser, "print the address only; open no browser");
}

int run_serve(const ServeOptions& options, const std::atomic<bool>& interrupted) {
    std::string address;
    int port = 0;
    if (!parse_listen(options.listen, address, port)) {
        std::fprintf(stderr, "tolvex: --listen: \"%s\" is not ADDRESS:PORT (e.g. 127.0.0.1:8080)\n",
                     options.listen.c_str());
        return 2;
    }
    const std::string token = make_token();
    if (token.empty()) {
        std::fprintf(stderr, "tolvex: serve: the system's random source is not available\n");
        return 1;
    }

    BrowserHandoff handoff;
    PageServer server(token);
    const int bound = port == 0 ? server.bind_to_any_port(address)
                                : (server.bind_to_port(address, port) ? port : -1);
    if (bound <= 0) {
        std::fprintf(stderr, "tolvex: serve: cannot listen on %s\n", options.listen.c_str());
        return 1;
    }
    GateConfig gate = make_gate(address, bound, token);
    gate.max_body = max_body;
    const std::string host =
        (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
        std::to_string(bound);

    DeviceService device(options.settings, options.commands);

    server.set_default_headers({{"Content-Security-Policy", content_security_policy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"X-Frame-Options", "DENY"},
                                {"Cross-Origin-Opener-Policy", "same-origin"},
                                {"Cross-Origin-Resource-Policy", "same-origin"},
                                {"Cache-Control", "no-store"}});
    server.set_payload_max_length(max_body);
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        RequestParts r;
        r.method = req.method;
        r.path = req.path;
        r.has_host = req.has_header("Host");
        r.host = req.get_header_value("Host");
        r.has_origin = req.has_header("Origin");
        r.origin = req.get_header_value("Origin");
        r.query_token = req.get_param_value("token");
        r.header_token = req.get_header_value("X-Tolvex-Token");
        r.content_type = req.get_header_value("Content-Type");
        for (size_t i = 0; i < req.get_header_value_count("Content-Length"); ++i)
            r.content_lengths.push_back(req.get_header_value("Content-Length", i));
        r.has_transfer_encoding = req.has_header("Transfer-Encoding");
        r.transfer_encoding = req.get_header_value("Transfer-Encoding");
        const Verdict v = check_request(gate, r, is_asset);
        // The page has come with the token: the file that led the browser
        // there has done its work.
        if (v.status == 0 && !r.query_token.empty())
            handoff.remove();
        if (v.status == 0)
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = v.status;
        // Refused before its body was read: the connection ends with it.
        res.set_header("Connection", "close");
        if (v.status == 405)
            res.set_header("Allow", route_of(r.path, is_asset) == Route::action ? "POST" : "GET");
        res.set_content(json_refusal(v.reason), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    });

    // The page's files, which hold no secret: the page takes the token from
    // the address it was opened with.
    server.Get(R"(/|/[a-z]+\.(html|js|css|png))",
               [&](const httplib::Request& req, httplib::Response& res) {
                   const Asset* a = find_asset(req.path);
                   if (a == nullptr) {
                       res.status = 404;
                       return;
                   }
                   request_read_whole = true;
                   res.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
               });
    // The readers present, and their arrivals and departures as they come
    // (cli/serve_watch.h): a long poll, answered within the connection's time.
    DeviceBoard board;
    board.start();
    server.Post("/api/devices", [&](const httplib::Request&, httplib::Response& res,
                                    const httplib::ContentReader& content) {
        std::string body;
        if (!read_body(content, body, res))
            return;
        request_read_whole = true;
        res.set_content(board.answer(body, std::chrono::milliseconds(3000)), "application/json");
    });
    // Each tab names itself in a header (a random name of its own), so that
    // its actions run on its own link.
    const auto tab = [](const httplib::Request& req) {
        return req.get_header_value("X-Tolvex-Tab").substr(0, 64);
    };
    server.Post("/api/cancel", [&](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& content) {
        std::string body;
        if (!read_body(content, body, res))
            return;
        request_read_whole = true;
        device.cancel(tab(req));
        res.set_content("{\"ok\":true,\"command\":\"cancel\"}", "application/json");
    });
    server.Post("/api/release", [&](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& content) {
        std::string body;
        if (!read_body(content, body, res))
            return;
        request_read_whole = true;
        device.release(tab(req));
        res.set_content("{\"ok\":true,\"command\":\"release\"}", "application/json");
    });
    server.Post(R"(/api/([a-z]+))", [&](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& content) {
        std::string body;
        if (!read_body(content, body, res))
            return;
        request_read_whole = true;
        {
            const ActionResult r = device.run(tab(req), req.matches[1], body);
            res.status = r.http_status;
            res.set_content(r.body, "application/json");
        }
        // The request's body (a card image, track texts) and what the action
        // left on this worker's stack below here (card data in the documents
        // it built and dumped, docs/privacy.md).
        tolvex::wipe(&body[0], body.size());
        tolvex::wipe_dead_stack();
    });
    if (!options.settings.quiet) {
        // The method, the route's own name and the status (log_line): a
        // path as sent could carry a token or forge lines of the log.
        server.set_logger([commands = options.commands](const httplib::Request& req,
                                                        const httplib::Response& res) {
            const auto action = [&](const std::string& name) { return is_action(commands, name); };
            std::fprintf(stderr, "tolvex serve: %s\n",
                         log_line(req.method, req.path, res.status, is_asset, action).c_str());
        });
    }

    if (!is_loopback(address))
        std::fprintf(stderr,
                     "tolvex: warning: serving on %s, not on 127.0.0.1 only: other machines can "
                     "reach this page; anyone who learns its address with the token can use the "
                     "reader\n",
                     host.c_str());
    // A wildcard address serves them all; the URL the user opens names loopback.
    const std::string shown_host = address == "0.0.0.0" ? "127.0.0.1:" + std::to_string(bound)
                                   : address == "::"    ? "[::1]:" + std::to_string(bound)
                                                        : host;
    const std::string url = "http://" + shown_host + "/?token=" + token;

    // The device is opened before the address is shown, so the page finds
    // it ready (or says why not).
    const cli::Json first = cli::Json::parse(device.start().body);
    std::printf("Tolvex web page: %s\n", url.c_str());
    if (!device.port().empty())
        std::printf("Reader on %s. Ctrl-C stops.\n", device.port().c_str());
    else
        std::printf(
            "No reader open: %s\nChoose one on the page. Ctrl-C stops.\n",
            first.value("error", cli::Json::object()).value("message", std::string()).c_str());
    std::fflush(stdout);
    if (!options.no_browser)
        handoff.open(url);

    // Ctrl-C ends a swipe wait (the device is reset) and then the server.
    std::atomic<bool> served{false};
    std::thread watch([&] {
        while (!served.load() && !interrupted.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        device.cancel_all();
        // A stop that comes before the server runs would be lost: repeat it.
        while (!served.load()) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    server.listen_after_bind();
    served.store(true);
    board.stop();
    watch.join();
    return 0;
}

} // namespace tolvex::serve
