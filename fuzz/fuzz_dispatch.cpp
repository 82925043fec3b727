// The dispatcher's socket-free steps under the parse fuzz target: what the
// dispatcher and the CGI gateway derive from a parsed record, checked for
// bounds, for the confinement of every path they would touch, and for an
// environment made of the CGI variable table's names and the request's values.
#include "fuzz_dispatch.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "cgi.h"
#include "connection.h"
#include "fuzz_check.h"
#include "respond.h"

namespace {

// True when walking the path's segments from its root never climbs above it.
// Nothing is decoded on the way to the file system, so the walk is over the
// bytes as they are.
bool stays_inside(std::string_view path) {
    int depth = 0;
    while (!path.empty()) {
        size_t cut = path.find('/');
        std::string_view seg = path.substr(0, cut);
        if (seg == "..") {
            if (--depth < 0) return false;
        } else if (!seg.empty() && seg != ".") {
            ++depth;
        }
        if (cut == std::string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return true;
}

void check_file_route(std::string_view uri) {
    if (!confined(uri)) return;
    FUZZ_CHECK(uri.starts_with("/"));
    FUZZ_CHECK(stays_inside(uri));
    char PATH0[4196];
    int n = snprintf(PATH0, sizeof PATH0, "./static_site%.*s", static_cast<int>(uri.size()),
                     uri.data());
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) < sizeof PATH0);  // the longest URI always fits
}

// Where a variable's value comes from.
enum class Source { constant, content_length, method, query, script, uri, peer, header };

struct Variable {
    std::string_view name;
    Source source;
    std::string_view text;  // the constant, or the header line's name
};

// The CGI variables in their table order.
constexpr Variable kVariables[] = {
    {"CONTENT_LENGTH", Source::content_length, ""},
    {"REQUEST_METHOD", Source::method, ""},
    {"QUERY_STRING", Source::query, ""},
    {"SCRIPT_NAME", Source::script, ""},
    {"SERVER_PORT", Source::constant, "9999"},
    {"HTTP_ACCEPT", Source::header, "Accept"},
    {"SERVER_PROTOCOL", Source::constant, "HTTP/1.1"},
    {"SERVER_NAME", Source::constant, "Vant/1.0"},
    {"SERVER_SOFTWARE", Source::constant, "Vant/1.0"},
    {"GATEWAY_INTERFACE", Source::constant, "CGI/1.1"},
    {"REMOTE_ADDR", Source::peer, ""},
    {"REMOTE_HOST", Source::peer, ""},
    {"REQUEST_URI", Source::uri, ""},
    {"HTTP_REFERER", Source::header, "Referer"},
    {"HTTP_ACCEPT_ENCODING", Source::header, "Accept-Encoding"},
    {"HTTP_ACCEPT_LANGUAGE", Source::header, "Accept-Language"},
    {"HTTP_ACCEPT_CHARSET", Source::header, "Accept-Charset"},
    {"HTTP_COOKIE", Source::header, "Cookie"},
    {"HTTP_USER_AGENT", Source::header, "User-Agent"},
    {"HTTP_CONNECTION", Source::header, "Connection"},
};

// Header names match in any letter case (ASCII only); values as sent.
bool same_name(std::string_view a, std::string_view b) {
    auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool has_header(const Request* r, std::string_view name, std::string_view value) {
    for (int i = 0; i < r->header_count; ++i)
        if (same_name(name, r->headers[i].header_name) &&
            (value.data() == nullptr || value == r->headers[i].header_value))
            return true;
    return false;
}

// The value can be traced to the request: a constant of the table, or a field
// of the record (a query is the text after a '?' of the URI or the body).
bool traceable(const Variable& v, std::string_view value, const Request* r,
               std::string_view req_path) {
    std::string_view uri = r->http_uri;
    switch (v.source) {
        case Source::constant:
            return value == v.text;
        case Source::content_length:
            return value == std::to_string(r->content_length);
        case Source::method:
            return value == r->http_method;
        case Source::uri:
            return value == uri;
        case Source::script:
            return value == req_path;
        case Source::peer:
            return value.empty();  // no peer: the vector's socket is -1
        case Source::header:
            return has_header(r, v.text, value);
        case Source::query: {
            size_t mark = uri.find('?');
            bool in_uri = mark != std::string_view::npos && uri.substr(mark + 1) == value;
            return in_uri || (r->message_body != nullptr && value == r->message_body);
        }
    }
    return false;
}

// What must hold of the vector, whatever the request: it is terminated; every
// entry is "NAME=value" with a name of the table, in the table's order (so
// none twice) and a value traceable to the request; the variables that need
// no header are all there, and a header's variable is there exactly when the
// request has that header line.
void check_envp(const CGI_envp* e, const Request* r, std::string_view req_path) {
    FUZZ_CHECK(e->size >= 0 && e->size <= 20 && e->envp[e->size] == nullptr);
    size_t next = 0;  // the first table entry the next variable may be
    bool present[std::size(kVariables)] = {};
    for (int i = 0; i < e->size; ++i) {
        std::string_view entry = e->envp[i];
        size_t eq = entry.find('=');
        FUZZ_CHECK(eq != std::string_view::npos);
        std::string_view name = entry.substr(0, eq);
        size_t k = next;
        while (k < std::size(kVariables) && kVariables[k].name != name) ++k;
        FUZZ_CHECK(k < std::size(kVariables));
        FUZZ_CHECK(traceable(kVariables[k], entry.substr(eq + 1), r, req_path));
        present[k] = true;
        next = k + 1;
    }
    for (size_t k = 0; k < std::size(kVariables); ++k) {
        const Variable& v = kVariables[k];
        if (v.source == Source::header) {
            FUZZ_CHECK(present[k] == has_header(r, v.text, {}));
        } else if (v.source != Source::query) {
            FUZZ_CHECK(present[k]);
        }
    }
}

void check_cgi_route(Request* r) {
    std::string_view uri = r->http_uri;
    if (!uri.starts_with("/cgi/") || !confined(uri.substr(0, uri.find('?')))) return;
    std::string_view name = program_name(r->http_uri);
    FUZZ_CHECK(name.find('?') == std::string_view::npos);
    char req_path[4096];
    int n = snprintf(req_path, sizeof req_path, "./cgi/%.*s", static_cast<int>(name.size()),
                     name.data());
    if (n < 0 || static_cast<size_t>(n) >= sizeof req_path)
        return;  // answered like a missing program
    FUZZ_CHECK(stays_inside(name));

    CGI_envp* envp = new_cgi_envp();
    FUZZ_CHECK(envp != nullptr);
    fill_request_envp(envp, r, req_path, -1);
    check_envp(envp, r, req_path);
    free_cgi_envp(envp);
}

}  // namespace

void fuzz_dispatch(const Request* request) {
    Request copy = *request;  // the dispatcher may rewrite the URI in place
    int version = match_version(copy.http_version);
    FUZZ_CHECK(version == 0 || version == 1);
    FUZZ_CHECK((version == 0) == (std::string_view(copy.http_version) == "HTTP/1.1"));
    int plan = process_method(copy.http_method);
    FUZZ_CHECK(plan >= STATE_UNKNOW && plan <= STATE_POST);
    if (std::string_view(copy.http_uri) == "/")
        snprintf(copy.http_uri, sizeof copy.http_uri, "/index.html");
    check_file_route(copy.http_uri);
    check_cgi_route(&copy);
}
