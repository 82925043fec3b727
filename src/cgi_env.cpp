// The environment of a CGI program: the vector that carries it, the lookups
// that supply its values, and the filling of it from a request's variable table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "cgi.h"
#include "cgi_child.h"
#include "config.h"
#include "log.h"

CGI_envp* new_cgi_envp(void) {
    CGI_envp* cgi_envp = new (std::nothrow) CGI_envp;
    if (cgi_envp == nullptr) return nullptr;
    cgi_envp->envp[0] = nullptr;
    cgi_envp->size = 0;
    return cgi_envp;
}

int fill_cgi_envp(CGI_envp* cgi_envp, const char* name, const char* value) {
    char* entry = nullptr;
    if (cgi_envp->size < kCgiEnvpCapacity) {
        const size_t name_len = strlen(name);
        const size_t value_len = strlen(value);
        entry = new (std::nothrow) char[name_len + value_len + 2];
        if (entry != nullptr) {
            memcpy(entry, name, name_len);
            entry[name_len] = '=';
            memcpy(entry + name_len + 1, value, value_len + 1);
        }
    }
    if (entry == nullptr) {
        cgi_report("[ERROR]  Can not alloc envp for cgi.  [line:%d] [%s]\n",
                   LOG_LINE_AT(LogSite::cgi_envp));
        return -1;
    }
    cgi_envp->envp[cgi_envp->size++] = entry;
    cgi_envp->envp[cgi_envp->size] = nullptr;
    return 0;
}

void free_cgi_envp(CGI_envp* cgi_envp) {
    if (cgi_envp == nullptr) return;
    for (int i = 0; i < cgi_envp->size; ++i) delete[] cgi_envp->envp[i];
    delete cgi_envp;
}

char* get_cgi_query(char* req_path) {
    char* mark = strchr(req_path, '?');
    return mark != nullptr ? mark + 1 : nullptr;
}

char* get_header(Request* request, const char* name) {
    const int k = find_header(request, name);
    return k >= 0 ? request->headers[k].header_value : nullptr;
}

// The URI after "/cgi/", up to its first '?': the program's name.
std::string_view program_name(const char* uri) {
    std::string_view rest(uri);
    rest.remove_prefix(std::min(rest.size(), kCgiPrefix.size()));
    return rest.substr(0, rest.find('?'));
}

namespace {

// The client's dotted IPv4 address, from the connected socket; no name lookup.
// Empty when the peer is not an IPv4 host.
void peer_address(int sock, char (&addr)[INET_ADDRSTRLEN]) {
    addr[0] = '\0';
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
    if (peer.ss_family != AF_INET) return;
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, addr, sizeof addr);
}

// The values of one request that the variable table draws on.
struct RequestValues {
    Request* request;
    const char* req_path;
    char content_length[12];  // any int
    char port[8];
    char addr[INET_ADDRSTRLEN];
};

// The value of one row for the request, or null when the request has none.
const char* value_of(const CgiVariable& v, RequestValues& r) {
    const std::string_view method = r.request->http_method;
    switch (v.from) {
        case CgiSource::content_length:
            return r.content_length;
        case CgiSource::method:
            return r.request->http_method;
        case CgiSource::query:
            if (method == "GET") return get_cgi_query(r.request->http_uri);
            return method == "POST" ? r.request->message_body : nullptr;
        case CgiSource::script_name:
            return r.req_path;
        case CgiSource::server_port:
            return r.port;
        case CgiSource::header:
            return get_header(r.request, v.text);
        case CgiSource::constant:
            return v.text;
        case CgiSource::remote_addr:
            return r.addr;
        case CgiSource::request_uri:
            return r.request->http_uri;
    }
    return nullptr;
}

}  // namespace

// The request's variables, in the table's order. A variable that cannot be
// added is missing; the later ones still follow.
void fill_request_envp(CGI_envp* e, Request* request, const char* req_path, int client_sock) {
    RequestValues r{request, req_path, {}, {}, {}};
    snprintf(r.content_length, sizeof r.content_length, "%d", request->content_length);
    snprintf(r.port, sizeof r.port, "%u", kServerPort);
    peer_address(client_sock, r.addr);
    for (const CgiVariable& v : kCgiVariables) {
        if (const char* value = value_of(v, r)) fill_cgi_envp(e, v.name, value);
    }
}
