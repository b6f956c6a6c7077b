// The request gate of `tolvex serve`, as a table: what a rebinding site, a
// foreign page, a guessed token or a wrong method gets, and what the page
// itself gets through with.
#include "cli/serve_gate.h"

#include <gtest/gtest.h>

namespace {

using tolvex::serve::check_request;
using tolvex::serve::GateConfig;
using tolvex::serve::make_gate;
using tolvex::serve::RequestParts;

const char kToken[] = "0123456789abcdef0123456789abcdef";

bool page_file(const std::string& p) {
    return p == "/index.html" || p == "/app.js";
}

// The page's own request for its script, and its own POST of an action.
RequestParts asset() {
    RequestParts r;
    r.method = "GET";
    r.path = "/app.js";
    r.has_host = true;
    r.host = "127.0.0.1:8080";
    r.query_token = kToken;
    return r;
}
RequestParts action() {
    RequestParts r = asset();
    r.method = "POST";
    r.path = "/api/read";
    r.query_token.clear();
    r.header_token = kToken;
    r.has_origin = true;
    r.origin = "http://127.0.0.1:8080";
    r.content_type = "application/json";
    r.content_lengths = {"2"};
    return r;
}

struct Case {
    const char* what;
    RequestParts request;
    int status;
};

TEST(ServeGate, RequestTable) {
    const GateConfig gate = make_gate("127.0.0.1", 8080, kToken);
    auto with = [](RequestParts r, auto change) {
        change(r);
        return r;
    };
    const Case cases[] = {
        {"page's file", asset(), 0},
        {"page's root", with(asset(), [](RequestParts& r) { r.path = "/"; }), 0},
        {"page's action", action(), 0},
        {"HEAD of a file", with(asset(), [](RequestParts& r) { r.method = "HEAD"; }), 0},
        {"localhost name",
         with(action(),
              [](RequestParts& r) {
                  r.host = "localhost:8080";
                  r.origin = "http://localhost:8080";
              }),
         0},
        {"host in capitals", with(asset(), [](RequestParts& r) { r.host = "LOCALHOST:8080"; }), 0},
        {"json with charset",
         with(action(),
              [](RequestParts& r) { r.content_type = "application/json; charset=utf-8"; }),
         0},
        {"page's file without token", with(asset(), [](RequestParts& r) { r.query_token.clear(); }),
         0},
        {"wrong token", with(asset(), [](RequestParts& r) { r.query_token[5] = 'x'; }), 403},
        {"token one short", with(asset(), [](RequestParts& r) { r.query_token.pop_back(); }), 403},
        {"token one long", with(asset(), [](RequestParts& r) { r.query_token += "0"; }), 403},
        {"action without token", with(action(), [](RequestParts& r) { r.header_token.clear(); }),
         403},
        {"action with a wrong token",
         with(action(), [](RequestParts& r) { r.header_token[0] = 'x'; }), 403},
        {"action with the token in the query only",
         with(action(),
              [](RequestParts& r) {
                  r.query_token = kToken;
                  r.header_token.clear();
              }),
         403},
        {"wrong header token beats right query",
         with(action(),
              [](RequestParts& r) {
                  r.query_token = kToken;
                  r.header_token = "nope";
              }),
         403},
        {"rebinding name", with(asset(), [](RequestParts& r) { r.host = "evil.example:8080"; }),
         403},
        {"rebinding name, no port", with(asset(), [](RequestParts& r) { r.host = "127.0.0.1"; }),
         403},
        {"other port", with(asset(), [](RequestParts& r) { r.host = "127.0.0.1:8081"; }), 403},
        {"no Host",
         with(asset(),
              [](RequestParts& r) {
                  r.has_host = false;
                  r.host.clear();
              }),
         403},
        {"foreign Origin",
         with(action(), [](RequestParts& r) { r.origin = "http://evil.example"; }), 403},
        {"null Origin", with(action(), [](RequestParts& r) { r.origin = "null"; }), 403},
        {"no Origin on an action",
         with(action(),
              [](RequestParts& r) {
                  r.has_origin = false;
                  r.origin.clear();
              }),
         403},
        {"Origin on another port",
         with(action(), [](RequestParts& r) { r.origin = "http://127.0.0.1:9999"; }), 403},
        {"https Origin",
         with(action(), [](RequestParts& r) { r.origin = "https://127.0.0.1:8080"; }), 403},
        {"GET on an action", with(action(), [](RequestParts& r) { r.method = "GET"; }), 405},
        {"PUT on an action", with(action(), [](RequestParts& r) { r.method = "PUT"; }), 405},
        {"OPTIONS preflight", with(action(), [](RequestParts& r) { r.method = "OPTIONS"; }), 405},
        {"POST on a file", with(asset(), [](RequestParts& r) { r.method = "POST"; }), 405},
        {"form post", with(action(), [](RequestParts& r) { r.content_type = "text/plain"; }), 415},
        {"no content type", with(action(), [](RequestParts& r) { r.content_type.clear(); }), 415},
        {"unknown path", with(asset(), [](RequestParts& r) { r.path = "/etc/passwd"; }), 404},
        {"bare /api/", with(action(), [](RequestParts& r) { r.path = "/api/"; }), 404},
        {"unknown path without token",
         with(asset(),
              [](RequestParts& r) {
                  r.path = "/nothing";
                  r.query_token.clear();
              }),
         404},
    };
    for (const Case& c : cases) {
        const tolvex::serve::Verdict v = check_request(gate, c.request, page_file);
        EXPECT_EQ(v.status, c.status) << c.what << ": " << v.reason;
        if (c.status != 0) {
            EXPECT_EQ(v.reason.find(kToken), std::string::npos) << c.what;
        }
    }
}

// A body's length is told once, and in one way; every refusal here comes
// before the body is read (the server then ends the connection).
TEST(ServeGate, BodyFraming) {
    const GateConfig gate = make_gate("127.0.0.1", 8080, kToken);
    auto with = [](RequestParts r, auto change) {
        change(r);
        return r;
    };
    auto chunked = [](RequestParts& r) {
        r.content_lengths.clear();
        r.has_transfer_encoding = true;
        r.transfer_encoding = "chunked";
    };
    const Case cases[] = {
        {"one length", action(), 0},
        {"the same length twice",
         with(action(),
              [](RequestParts& r) {
                  r.content_lengths = {"2", "02"};
              }),
         0},
        {"two lengths",
         with(action(),
              [](RequestParts& r) {
                  r.content_lengths = {"2", "40"};
              }),
         400},
        {"a length that is no number",
         with(action(), [](RequestParts& r) { r.content_lengths = {"2x"}; }), 400},
        {"a length and chunked",
         with(action(),
              [](RequestParts& r) {
                  r.has_transfer_encoding = true;
                  r.transfer_encoding = "chunked";
              }),
         400},
        {"chunked", with(action(), chunked), 0},
        {"Chunked",
         with(action(),
              [&](RequestParts& r) {
                  chunked(r);
                  r.transfer_encoding = "Chunked";
              }),
         0},
        {"another coding",
         with(action(),
              [&](RequestParts& r) {
                  chunked(r);
                  r.transfer_encoding = "gzip, chunked";
              }),
         501},
        {"a chunked body on a file", with(asset(), chunked), 400},
        {"a body on a file", with(asset(), [](RequestParts& r) { r.content_lengths = {"5"}; }),
         400},
        {"an empty body on a file",
         with(asset(), [](RequestParts& r) { r.content_lengths = {"0"}; }), 0},
        {"no length", with(action(), [](RequestParts& r) { r.content_lengths.clear(); }), 411},
        {"over the limit", with(action(), [](RequestParts& r) { r.content_lengths = {"65537"}; }),
         413},
        {"at the limit", with(action(), [](RequestParts& r) { r.content_lengths = {"65536"}; }), 0},
        // Refused, and so never read, as any request without the token.
        {"no length, no token",
         with(action(),
              [](RequestParts& r) {
                  r.content_lengths.clear();
                  r.header_token.clear();
              }),
         403},
    };
    for (const Case& c : cases)
        EXPECT_EQ(check_request(gate, c.request, page_file).status, c.status) << c.what;
}

TEST(ServeGate, HostsForTheAddressServed) {
    struct HostCase {
        const char* address;
        const char* host;
        bool ok;
    };
    const HostCase cases[] = {
        {"127.0.0.1", "127.0.0.1:8080", true},    {"127.0.0.1", "localhost:8080", true},
        {"127.0.0.1", "10.0.0.5:8080", false},    {"::1", "[::1]:8080", true},
        {"::1", "localhost:8080", true},          {"192.168.1.9", "192.168.1.9:8080", true},
        {"192.168.1.9", "localhost:8080", false}, {"0.0.0.0", "192.168.1.9:8080", true},
        {"0.0.0.0", "[fe80::1]:8080", true},      {"0.0.0.0", "evil.example:8080", false},
        {"0.0.0.0", "192.168.1.9:8081", false},   {"0.0.0.0", "1.2.3.4.5:8080", false},
        {"0.0.0.0", "1.2.3.256:8080", false},
    };
    for (const HostCase& c : cases) {
        const GateConfig gate = make_gate(c.address, 8080, kToken);
        RequestParts r = asset();
        r.host = c.host;
        EXPECT_EQ(check_request(gate, r, page_file).status == 0, c.ok)
            << c.address << " " << c.host;
    }
}

bool action_name(const std::string& a) {
    return a == "read" || a == "write";
}

// A web page can make the browser send any path and method: the log line
// holds only words of the server's own.
TEST(ServeGate, LogLineHoldsNothingAsSent) {
    using tolvex::serve::log_line;
    struct LogCase {
        const char* method;
        std::string path;
        int status;
        const char* line;
    };
    const LogCase cases[] = {
        {"GET", "/", 200, "GET / 200"},
        {"GET", "/app.js", 200, "GET /app.js 200"},
        {"POST", "/api/read", 200, "POST /api/read 200"},
        {"GET", "/\ntolvex serve: POST /api/write 200\n\x1b[2J", 404, "GET (no such page) 404"},
        {"GET", "/?token=" + std::string(kToken), 404, "GET (no such page) 404"},
        {"GET", "/x;token=" + std::string(kToken), 404, "GET (no such page) 404"},
        {"POST", "/api/write\n\x1b[31m", 404, "POST (no such action) 404"},
        {"POST", "/api/erase", 404, "POST (no such action) 404"},
        {"G\x1b[2JET", "/", 400, "(other method) / 400"},
        {"GET", "", -1, "GET (no such page) (none)"},
    };
    for (const LogCase& c : cases)
        EXPECT_EQ(log_line(c.method, c.path, c.status, page_file, action_name), c.line) << c.path;
}

TEST(ServeGate, HeaderShowsToken) {
    using tolvex::serve::header_shows_token;
    const std::string t = kToken;
    EXPECT_TRUE(header_shows_token("GET /?token=" + t + " HTTP/1.1\r\nHost: h\r\n", t));
    EXPECT_TRUE(header_shows_token("GET /?a=1&token=" + t + " HTTP/1.1\r\n", t));
    EXPECT_TRUE(
        header_shows_token("POST /api/read HTTP/1.1\r\nx-tolvex-token:  " + t + " \r\n", t));
    EXPECT_FALSE(header_shows_token("GET / HTTP/1.1\r\nHost: h\r\n", t));
    EXPECT_FALSE(header_shows_token("GET /?token=" + t.substr(1) + " HTTP/1.1\r\n", t));
    EXPECT_FALSE(header_shows_token("GET /?xtoken=" + t + " HTTP/1.1\r\n", t));
    EXPECT_FALSE(header_shows_token("POST / HTTP/1.1\r\nX-Other: " + t + "\r\n", t));
    EXPECT_FALSE(header_shows_token("", t));
}

TEST(ServeGate, SameSecret) {
    EXPECT_TRUE(tolvex::serve::same_secret("abc", "abc"));
    EXPECT_FALSE(tolvex::serve::same_secret("abc", "abd"));
    EXPECT_FALSE(tolvex::serve::same_secret("abc", "ab"));
    EXPECT_FALSE(tolvex::serve::same_secret("", "a"));
    EXPECT_FALSE(tolvex::serve::same_secret(std::string("a\0b", 3), "a"));
}

} // namespace
