#include "cli/serve_gate.h"

#include <algorithm>
#include <cctype>

namespace tolvex::serve {

namespace {

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "[::1]:8080" -> "[::1]" and 8080; "127.0.0.1:80" -> "127.0.0.1" and 80.
// false when there is no port.
bool split_host_port(const std::string& value, std::string& host, int& port) {
    const size_t colon = value.rfind(':');
    if (colon == std::string::npos || colon + 1 >= value.size() || colon + 6 < value.size())
        return false;
    if (value[0] == '[' && value[colon - 1] != ']')
        return false;
    if (value[0] != '[' && value.find(':') != colon)
        return false;
    int p = 0;
    for (size_t i = colon + 1; i < value.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(value[i])))
            return false;
        p = p * 10 + (value[i] - '0');
    }
    host = value.substr(0, colon);
    port = p;
    return true;
}

bool is_ipv4(const std::string& s) {
    int parts = 0;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = i;
        int v = 0;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])) && j - i < 3)
            v = v * 10 + (s[j++] - '0');
        if (j == i || v > 255)
            return false;
        ++parts;
        if (j == s.size())
            return parts == 4;
        if (s[j] != '.')
            return false;
        i = j + 1;
    }
    return false;
}

bool is_ipv6(const std::string& s) {
    if (s.size() < 2 || s.size() > 45 || s.find(':') == std::string::npos)
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
}

std::string bracketed(const std::string& address) {
    if (address.find(':') != std::string::npos && address[0] != '[')
        return "[" + address + "]";
    return address;
}

} // namespace

bool is_ip_literal(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        return is_ipv6(host.substr(1, host.size() - 2));
    return is_ipv4(host) || is_ipv6(host);
}

GateConfig make_gate(const std::string& address, int port, const std::string& token) {
    GateConfig g;
    g.token = token;
    g.port = port;
    const std::string a = lower(address);
    const std::string suffix = ":" + std::to_string(port);
    if (a == "0.0.0.0" || a == "::" || a == "[::]") {
        g.any_ip_host = true;
        g.hosts.push_back("localhost" + suffix);
        return g;
    }
    g.hosts.push_back(bracketed(a) + suffix);
    const bool loopback = a.compare(0, 4, "127.") == 0 || a == "::1" || a == "[::1]";
    if (loopback)
        g.hosts.push_back("localhost" + suffix);
    return g;
}

bool header_shows_token(const std::string& header, const std::string& token) {
    size_t line_end = header.find('\n');
    const std::string first = header.substr(0, line_end);
    const size_t target = first.find(' ');
    const size_t version = first.find(' ', target == std::string::npos ? 0 : target + 1);
    if (target != std::string::npos && version != std::string::npos) {
        const std::string uri = first.substr(target + 1, version - target - 1);
        const size_t q = uri.find('?');
        for (size_t at = q; at != std::string::npos && at < uri.size();) {
            const size_t next = uri.find('&', at + 1);
            const std::string pair =
                uri.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            if (pair.compare(0, 6, "token=") == 0 && same_secret(pair.substr(6), token))
                return true;
            at = next;
        }
    }
    while (line_end != std::string::npos) {
        const size_t start = line_end + 1;
        line_end = header.find('\n', start);
        std::string line = header.substr(start, line_end == std::string::npos ? std::string::npos
                                                                              : line_end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos || lower(line.substr(0, colon)) != "x-tolvex-token")
            continue;
        size_t b = colon + 1;
        while (b < line.size() && (line[b] == ' ' || line[b] == '\t'))
            ++b;
        size_t e = line.size();
        while (e > b && (line[e - 1] == ' ' || line[e - 1] == '\t'))
            --e;
        if (same_secret(line.substr(b, e - b), token))
            return true;
    }
    return false;
}

bool same_secret(const std::string& a, const std::string& b) {
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const std::string& longer = a.size() >= b.size() ? a : b;
    for (size_t i = 0; i < longer.size(); ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned char>(x ^ y);
    }
    return diff == 0;
}

Route route_of(const std::string& path, bool (*is_asset)(const std::string&)) {
    if (path.compare(0, 5, "/api/") == 0 && path.size() > 5)
        return Route::action;
    if (path == "/" || (is_asset != nullptr && is_asset(path)))
        return Route::asset;
    return Route::unknown;
}

namespace {

// How the body is delimited. A server and a proxy (or the browser) that
// disagreed on where a body ends would read the rest as another request.
Verdict check_framing(const GateConfig& gate, const RequestParts& r) {
    const std::vector<std::string>& lengths = r.content_lengths;
    for (const std::string& v : lengths)
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
            return {400, "the Content-Length is not a number"};
    for (const std::string& v : lengths)
        if (std::stoull(v) != std::stoull(lengths[0]))
            return {400, "the request has two different Content-Lengths"};
    if (r.has_transfer_encoding) {
        if (!lengths.empty())
            return {400, "the request has both a Content-Length and a Transfer-Encoding"};
        if (r.method != "POST")
            return {400, "only a device action takes a body"};
        if (lower(r.transfer_encoding) != "chunked")
            return {501, "the only transfer coding taken is chunked"};
        return {};
    }
    if (!lengths.empty() && std::stoull(lengths[0]) > gate.max_body)
        return {413, "the request's body is larger than " + std::to_string(gate.max_body / 1024) +
                         " KiB"};
    return {};
}

} // namespace

Verdict check_request(const GateConfig& gate, const RequestParts& r,
                      bool (*is_asset)(const std::string&)) {
    const Verdict framing = check_framing(gate, r);
    if (framing.status != 0)
        return framing;
    // The Host first: a rebinding site must learn nothing, not even whether
    // its token guess was right.
    const std::string host = lower(r.host);
    bool host_ok =
        r.has_host && std::find(gate.hosts.begin(), gate.hosts.end(), host) != gate.hosts.end();
    if (!host_ok && r.has_host && gate.any_ip_host) {
        std::string h;
        int p = 0;
        host_ok = split_host_port(host, h, p) && p == gate.port && is_ip_literal(h);
    }
    if (!host_ok)
        return {403, "the Host header does not name this server"};

    const Route route = route_of(r.path, is_asset);
    if (route == Route::unknown)
        return {404, "there is no such page"};
    if (route == Route::asset) {
        // The address `tolvex serve` printed: the page takes its token from
        // there. A stale one is said so, not served as if it were right.
        if (!r.query_token.empty() && !same_secret(r.query_token, gate.token))
            return {403,
                    "the token is not this server's: open the address that `tolvex serve` printed"};
        if (r.method != "GET" && r.method != "HEAD")
            return {405, "the page's files are read with GET"};
        // They take no body: one that never came would hold a worker until
        // its deadline.
        if (!r.content_lengths.empty() && std::stoull(r.content_lengths[0]) > 0)
            return {400, "the page's files take no body"};
        return {};
    }
    if (r.header_token.empty())
        return {403, "the request has no token: open the address that `tolvex serve` printed"};
    if (!same_secret(r.header_token, gate.token))
        return {403,
                "the token is not this server's: open the address that `tolvex serve` printed"};
    if (r.method != "POST")
        return {405, "device actions are POST requests"};
    if (!r.has_origin || lower(r.origin) != "http://" + host)
        return {403, "the request does not come from this server's page (Origin)"};
    const std::string type = lower(r.content_type.substr(0, r.content_type.find(';')));
    if (type != "application/json")
        return {415, "device actions take a JSON body"};
    // Else the body would be read until the peer closes.
    if (r.content_lengths.empty() && !r.has_transfer_encoding)
        return {411, "a device action's body needs a Content-Length"};
    return {};
}

std::string log_line(const std::string& method, const std::string& path, int status,
                     bool (*is_asset)(const std::string&),
                     const std::function<bool(const std::string&)>& is_action) {
    static const char* const methods[] = {"GET",     "HEAD",  "POST",    "PUT",  "DELETE",
                                          "OPTIONS", "PATCH", "CONNECT", "TRACE"};
    std::string line = "(other method)";
    for (const char* m : methods)
        if (method == m)
            line = m;
    std::string name = "(no such page)";
    switch (route_of(path, is_asset)) {
    case Route::asset:
        // "/" or a name from the page's own table of files.
        name = path;
        break;
    case Route::action:
        if (is_action != nullptr && is_action(path.substr(5)))
            name = path;
        else
            name = "(no such action)";
        break;
    case Route::unknown:
        break;
    }
    // A status the server chose; any other number is not printed as sent.
    const std::string code = status >= 100 && status <= 599 ? std::to_string(status) : "(none)";
    return line + " " + name + " " + code;
}

} // namespace tolvex::serve
