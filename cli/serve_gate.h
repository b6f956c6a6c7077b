// The rules every request to `tolvex serve` passes before anything else runs.
//
// A page on localhost can be reached by any web site the user visits, so:
//  - the Host header must name the address served (a DNS-rebinding site's
//    own name is refused);
//  - device actions (everything under /api/) carry the token made at start
//    in the X-Tolvex-Token header (what the page's script sends; never in
//    the URL, which browsers keep in their history), and are POST only,
//    with a JSON body and an Origin that is the page's own;
//  - the page's files hold no secret and are served without the token; a
//    token in their query (`/?token=`, the URL the command prints, from
//    which the page takes it) must be this server's;
//  - nothing else is served than the page's files and those actions;
//  - a request's body has one length, told once: a Content-Length (the
//    same value if given twice) or, for an action, a chunked transfer
//    coding, never both; an action's body without either is refused (411)
//    rather than read until the peer closes.
// Every refusal comes before the body is read, and so ends the connection:
// the body's bytes are never read as the next request.
// Portable and free of any HTTP library: the server hands it the parts of a
// request that matter and sends the status it gives.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tolvex::serve {

struct GateConfig {
    std::string token;
    // Host header values accepted, lower case, "host:port".
    std::vector<std::string> hosts;
    // Accept any IP-literal host with `port` (listening on every address).
    bool any_ip_host = false;
    int port = 0;
    // The largest body taken, counted or chunked.
    size_t max_body = 64 * 1024;
};

// The Host values for a server listening on `address` (an IPv4 or IPv6
// literal, brackets optional) and `port`: the address itself, and
// "localhost" too for a loopback address. 0.0.0.0 and :: accept any IP
// literal (a rebinding site always comes under a DNS name).
GateConfig make_gate(const std::string& address, int port, const std::string& token);

struct RequestParts {
    std::string method; // "GET", "POST", ...
    std::string path;   // without the query
    bool has_host = false;
    std::string host;
    bool has_origin = false;
    std::string origin;
    std::string query_token;  // "" when absent (the page's files only)
    std::string header_token; // "" when absent (actions)
    std::string content_type; // "" when absent
    // Each Content-Length header's value as sent, and Transfer-Encoding.
    std::vector<std::string> content_lengths;
    bool has_transfer_encoding = false;
    std::string transfer_encoding;
};

enum class Route { asset, action, unknown };

// Where a path goes: "/" and the page's files are assets, "/api/..."
// actions; `is_asset` tells whether a path names one of the page's files.
Route route_of(const std::string& path, bool (*is_asset)(const std::string&));

struct Verdict {
    int status = 0;     // 0: let through; else the HTTP status to answer,
                        // and the connection is closed after it
    std::string reason; // words for the refusal (never the token)
};

Verdict check_request(const GateConfig& gate, const RequestParts& request,
                      bool (*is_asset)(const std::string&));

// The request log's words for a request: its method, the route's own name
// and the status ("GET / 200", "POST /api/read 200", "GET (no such page)
// 404"). Nothing of the request as sent is printed but a method from the
// fixed list and a route the server knows (`is_action` tells the device
// actions' names): no path as sent, query, header, body or token, and so no
// control character.
std::string log_line(const std::string& method, const std::string& path, int status,
                     bool (*is_asset)(const std::string&),
                     const std::function<bool(const std::string&)>& is_action);

// Whether a request's header (request line and header lines, as received)
// shows `token`, in the X-Tolvex-Token header or the query's token=: such
// requests are the page's own and are served first.
bool header_shows_token(const std::string& header, const std::string& token);

// Compares two secrets in time that does not depend on where they differ.
bool same_secret(const std::string& a, const std::string& b);

// True for an IPv4 dotted quad or an IPv6 literal (in brackets or not).
bool is_ip_literal(const std::string& host);

} // namespace tolvex::serve
