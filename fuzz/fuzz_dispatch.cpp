// The dispatcher's socket-free steps under the parse fuzz target: what the
// dispatcher and the CGI gateway derive from a parsed record, checked for
// bounds, for the confinement of every path they would touch, and against the
// CGI variable table.
#include "fuzz_dispatch.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

struct Expected {
    std::vector<std::string> vars;
    void add(const char* name, std::string_view value) {
        vars.push_back(std::string(name) + "=" + std::string(value));
    }
    void add_header(Request* r, const char* name, const char* header) {
        if (const char* v = get_header(r, header)) add(name, v);
    }
};

// The variables a request must yield, in their order, from the table of the
// CGI environment (the client address is empty: there is no peer here).
Expected expected_envp(Request* r, const char* req_path) {
    Expected e;
    std::string_view method = r->http_method;
    const char* mark = strchr(r->http_uri, '?');
    e.add("CONTENT_LENGTH", std::to_string(r->content_length));
    e.add("REQUEST_METHOD", method);
    if (method == "GET" && mark != nullptr) e.add("QUERY_STRING", mark + 1);
    if (method == "POST" && r->message_body != nullptr) e.add("QUERY_STRING", r->message_body);
    e.add("SCRIPT_NAME", req_path);
    e.add("SERVER_PORT", "9999");
    e.add_header(r, "HTTP_ACCEPT", "Accept");
    e.add("SERVER_PROTOCOL", "HTTP/1.1");
    e.add("SERVER_NAME", "Vant/1.0");
    e.add("SERVER_SOFTWARE", "Vant/1.0");
    e.add("GATEWAY_INTERFACE", "CGI/1.1");
    e.add("REMOTE_ADDR", "");
    e.add("REMOTE_HOST", "");
    e.add("REQUEST_URI", r->http_uri);
    e.add_header(r, "HTTP_REFERER", "Referer");
    e.add_header(r, "HTTP_ACCEPT_ENCODING", "Accept-Encoding");
    e.add_header(r, "HTTP_ACCEPT_LANGUAGE", "Accept-Language");
    e.add_header(r, "HTTP_ACCEPT_CHARSET", "Accept-Charset");
    e.add_header(r, "HTTP_COOKIE", "Cookie");
    e.add_header(r, "HTTP_USER_AGENT", "User-Agent");
    e.add_header(r, "HTTP_CONNECTION", "Connection");
    return e;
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
    Expected want = expected_envp(r, req_path);
    FUZZ_CHECK(envp->size >= 0 && envp->size <= 20 && envp->envp[envp->size] == nullptr);
    FUZZ_CHECK(static_cast<size_t>(envp->size) == want.vars.size());
    for (int i = 0; i < envp->size; ++i)
        FUZZ_CHECK(want.vars[static_cast<size_t>(i)] == envp->envp[i]);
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
