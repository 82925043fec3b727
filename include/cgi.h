// The CGI/1.1 gateway: the environment vector of a program, and the running of
// one program per request over two pipes with its output relayed to the client
// as an answer whose end the client can tell.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "parse.h"

struct Context;
struct PausedAnswer;
struct Respond;

// Where a program variable's value comes from.
enum class CgiSource {
    content_length,  // the request's Content-Length, 0 without one
    method,
    query,        // GET: the URI's query; POST: the body; missing without either
    script_name,  // the program path
    server_port,
    header,       // the request header `text` names, when the request has one
    constant,     // `text` itself
    remote_addr,  // the client's dotted IPv4 address
    request_uri,
};

struct CgiVariable {
    const char* name;
    CgiSource from;
    const char* text = nullptr;  // the header's name, or the constant
};

// Every variable a program can receive, in the order it receives them.
inline constexpr CgiVariable kCgiVariables[] = {
    {"CONTENT_LENGTH", CgiSource::content_length},
    {"REQUEST_METHOD", CgiSource::method},
    {"QUERY_STRING", CgiSource::query},
    {"SCRIPT_NAME", CgiSource::script_name},
    {"SERVER_PORT", CgiSource::server_port},
    {"HTTP_ACCEPT", CgiSource::header, "Accept"},
    {"SERVER_PROTOCOL", CgiSource::constant, "HTTP/1.1"},
    {"SERVER_NAME", CgiSource::constant, "Vant/1.0"},
    {"SERVER_SOFTWARE", CgiSource::constant, "Vant/1.0"},
    {"GATEWAY_INTERFACE", CgiSource::constant, "CGI/1.1"},
    {"REMOTE_ADDR", CgiSource::remote_addr},
    {"REMOTE_HOST", CgiSource::remote_addr},
    {"REQUEST_URI", CgiSource::request_uri},
    {"HTTP_REFERER", CgiSource::header, "Referer"},
    {"HTTP_ACCEPT_ENCODING", CgiSource::header, "Accept-Encoding"},
    {"HTTP_ACCEPT_LANGUAGE", CgiSource::header, "Accept-Language"},
    {"HTTP_ACCEPT_CHARSET", CgiSource::header, "Accept-Charset"},
    {"HTTP_COOKIE", CgiSource::header, "Cookie"},
    {"HTTP_USER_AGENT", CgiSource::header, "User-Agent"},
    {"HTTP_CONNECTION", CgiSource::header, "Connection"},
};
// Variables a vector holds: every row of the table above.
inline constexpr int kCgiEnvpCapacity = static_cast<int>(std::size(kCgiVariables));

// The whole environment of one program: every variable a request can yield and
// the null pointer that ends the list.
struct CGI_envp {
    char* envp[kCgiEnvpCapacity +
               1];  // name=value heap strings owned by the vector; entry `size` is null
    int size;
};

// The parent's two pipe ends of a program. new_cgi closes both before it
// returns: the record it returns always holds -1 in each.
struct CGI {
    int in;   // parent's read end of the program's standard output
    int out;  // parent's write end of the program's standard input
};

// An empty vector (size 0, envp[0] null), or null when it cannot be allocated.
CGI_envp* new_cgi_envp(void);
// Appends the copy "name=value". Returns 0, or -1 with the vector unchanged when
// the string cannot be allocated or the vector is full (a diagnostic is printed).
int fill_cgi_envp(CGI_envp* cgi_envp, const char* name, const char* value);
// Frees every string and the vector. Accepts null.
void free_cgi_envp(CGI_envp* cgi_envp);
// The text after the first '?' of req_path, or null without one; req_path is
// not changed.
char* get_cgi_query(char* req_path);
// The value of the first header whose name is `name` in any letter case
// ("cookie" finds "Cookie"), or null. Points into the request record, whose
// names and values keep the bytes as sent.
char* get_header(Request* request, const char* name);

// Takes a program's output when no client does: every byte as the program
// wrote it, or the 500 answer's head when it could not be started; end() once
// nothing more comes.
struct CgiKeeper {
    virtual void keep(const char* bytes, size_t n) = 0;
    virtual void end() = 0;

   protected:
    ~CgiKeeper() = default;
};
// Runs argv[0] over two pipes with the vector as its whole environment (null:
// none), writes len body bytes to its standard input and hands its output to
// keeper until the program closes it; the program is started, waited for and
// reported on as handle_cgi_turn's are, under client -1. The record (release
// with free_cgi), or null when a pipe, the fork or the write of the body failed.
CGI* new_cgi_kept(char** argv, CGI_envp* cgi_envp, const char* body, size_t len,
                  CgiKeeper& keeper);
// Frees the record (its pipe ends are closed already). Accepts null.
void free_cgi(CGI* cgi);

// Runs the program a GET or POST under "/cgi/" names and relays its output to
// the client through the connection's output (see output.h), each piece as
// soon as it arrives, paced by sends that give way to a waiting client. The
// output's first bytes choose the answer:
//   "HTTP/..."     the whole answer, sent as written, but never past the body
//                  length its head announces;
//   "Name: value"  a classic CGI head (LF or CR LF line ends, at most 4095
//                  bytes with its empty line), held until it ends, then sent
//                  under a status line from its Status field (a Location
//                  without one is 302 Found, else 200 OK) with CR LF line
//                  ends, and "Connection: close" last when it has no
//                  Content-Length or the request asked for the close;
//   anything else, no output at all, or a head that is too long, ends early
//                  or has a line that is no field: the 500 answer.
// Each of these 500s, and those for a pipe or fork that fails and for the
// time limit below, comes with an ERROR line naming the program; a program
// that execve refuses gets the 500 with its own ERROR line. The 404 and 500
// answers are the respond module's, built in `respond` (whose `closing` says
// the request asked for the close). While another client waits, the answer
// is sliced: once its slice is over, or its client's socket is full, it is
// paused where it stands (the program's pipe is no longer read) and left in
// cx.out.paused with its running program, to go on at the connection's next
// turn (0 is returned). While a client waits, a program that has run 10 s
// since its start without ending its output, paused or not, is ended with its
// process group (the 500 answer when none of its answer was sent, else the
// connection is to end) and an ERROR line naming it. Whenever the program
// itself has exited, its output is awaited 100 ms more at most: a background
// child holding the pipe open holds nothing. The client's socket is watched
// meanwhile: a client that has gone (a reset) ends its program at once; one
// that has ended its side and has had nothing of its answer after 1 s is sent
// "HTTP/1.1 100 Continue", which a client that has closed answers with a
// reset. The caller has sent everything it owed before the call and sends
// nothing for this request after it. `request` is only read. Returns 0 when
// the answer's head announced a length that its body met and the request did
// not ask for the close: the connection may go on. 1 when the client can see
// the answer's end only by the close (no usable length, a body short of it or
// cut at it), or the answer was an error (404 for a missing or unreadable
// program or a path too long, 500) or was cut: the caller then ends the
// connection. 2 when the client is gone or was given up (see turn.h): the
// connection should close at once. SIGPIPE must be ignored (the server does),
// so that a program that has gone makes a write to it fail instead.
int handle_cgi_turn(Request* request, Respond* respond, Context& cx);
// Goes on with a program's answer paused at an earlier turn (paused.program,
// which it takes over), at the connection's next turn: the same results as
// handle_cgi_turn, a pause again included.
int resume_cgi_turn(PausedAnswer& paused, Context& cx);

// Reaps, without blocking, the programs that had closed their output but were
// still running when their request ended, and gives SIGKILL to what is left of
// an ended program's group once its grace is over. handle_cgi_turn calls it;
// the accept loop calls it between connections.
void reap_cgi_children(void);
// Has the kernel reap every program as soon as it exits (SIGCHLD ignored),
// unless the process already handles SIGCHLD. The server calls it once at its
// start; a program still sees SIGCHLD at its default.
void cgi_reap_exited(void);

// The program's name: the URI after "/cgi/", up to its first '?'.
std::string_view program_name(const char* uri);
// Fills the vector with the request's variables, in their fixed order, for the
// program at req_path; REMOTE_ADDR and REMOTE_HOST come from client_sock's peer.
void fill_request_envp(CGI_envp* e, Request* request, const char* req_path, int client_sock);

#include "fixed_entries.h"  // new_cgi and handle_cgi
