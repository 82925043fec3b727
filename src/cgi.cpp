// The gateway's entries and its relay: runs one CGI/1.1 program per request and
// passes its output on to the client as it comes, framed as an answer whose end
// the client can tell.
#include "cgi.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "cgi_answer.h"
#include "cgi_child.h"
#include "config.h"
#include "context.h"
#include "io.h"
#include "log.h"
#include "output.h"
#include "respond.h"
#include "static_file.h"
#include "turn.h"

namespace {

constexpr size_t kRelayChunk = 32 * 1024;  // most bytes taken from the program per read
constexpr size_t kProgramPathSize = 4096;  // the program path and its NUL

// How long output is still awaited once the program itself has exited: a
// background child that keeps the pipe open holds neither answer nor server.
constexpr int kAfterExitMs = 100;
// While another client waits, a program that has run this long without ending
// its output is ended.
constexpr int kProgramLimitMs = 10000;

// ---- output -----------------------------------------------------------------

// Where a program's output goes. With a client, each piece goes out through the
// connection's output as soon as it has been read, paced by the connection's
// turn, framed as the answer's form says; the client always sees where the
// answer ends. Without one it is handed, as written, to the caller's keeper.
struct Relay {
    Context* cx;      // the client's connection; null without a client
    CgiKeeper* kept;  // without a client: takes the output
    Turn& turn;
    Respond* respond = nullptr;  // with a client: the request's record, for error answers
    const char* program = "";    // its path, as the log lines name it
    bool closing = false;        // the request asked for the close
    bool answered = false;       // with a client: bytes of the answer have gone out
    bool started = true;         // false: the program could not be started
    bool client_lost = false;    // gone or given up; nothing more goes out
    bool cut = false;            // the program was ended for the time limit

    // The answer's framing, with a client.
    Form form = Form::undecided;
    char head[kCgiHeadMax] = {};  // the output's first bytes, up to the end of its head
    size_t head_used = 0;         // bytes in head
    bool head_done = false;       // the head has ended and gone out
    long long length = -1;        // the body length the client is told; -1: it sees the close
    long long body = 0;           // body bytes sent
    bool excess = false;          // the output went on past `length`: it was cut there
    bool no_body = false;         // a bodiless status: the output's body is dropped
    bool closes = false;          // an interim status: the connection ends after it
    long long output = 0;         // bytes the program wrote

    bool has_client() const { return cx != nullptr; }
    int client_number() const { return cx != nullptr ? cx->fd : -1; }
    // Sends n bytes through the connection's output, which knows when its
    // client is gone or was given up; without a client, keeps what fits.
    bool put(const char* data, size_t n) {
        if (!has_client()) {
            kept->keep(data, n);
            return true;
        }
        out_send(*cx, data, n, nullptr, 0, 0);
        answered = true;
        client_lost = cx->out.broken;
        return !client_lost;
    }
    // The 500 answer, from the respond module's error answers.
    void answer_500() {
        if (has_client()) {
            respond_500(respond);
            out_head(*cx, respond);
            answered = true;
            return;
        }
        Respond* r = init_respond();
        if (r == nullptr) return;
        respond_500(r);
        char line[kRespondHeadMax];
        kept->keep(line, respond_head_into(r, line, sizeof line));
        free_respond(r);
    }
    void finish() {
        if (!has_client()) kept->end();
    }
    // True when the answer's end is known from its head and the body met it:
    // the connection may go on.
    bool delimited() const {
        return started && !cut && !client_lost && !closing && !closes && form != Form::refused &&
               head_done && length >= 0 && body == length && !excess;
    }
    // The 500 answer in place of output that cannot be answered, after its log line.
    bool refuse(const char* why) {
        log_report(LOG_ERROR, " [client %d]\r\n\t[500 Internal Server Error]  %s: %s" LOG_TRAILER,
                   client_number(), program, why, LOG_AT(LogSite::cgi_refuse));
        form = Form::refused;
        answer_500();
        return false;
    }
    // Of n body bytes, those within the announced length; the rest are cut.
    // After a bodiless status there is no body to cut: its bytes are dropped.
    size_t within_length(size_t n) {
        if (no_body) return 0;
        if (length >= 0 && static_cast<long long>(n) > length - body) {
            n = static_cast<size_t>(length - body);
            excess = true;
        }
        body += static_cast<long long>(n);
        return n;
    }
    // Takes n bytes of output. False when no more is wanted: the client is
    // gone, the output was refused, or it went on past its announced length.
    // The head is held until it ends, then goes out framed.
    bool take(const char* data, size_t n) {
        output += static_cast<long long>(n);
        if (!has_client()) return put(data, n);
        if (head_done) return put_body(data, n);
        const size_t before = head_used;
        const size_t copied = std::min(n, sizeof head - head_used);
        memcpy(head + head_used, data, copied);
        head_used += copied;
        char answer[kCgiAnswerHeadMax];
        const Framing f = frame_answer({head, head_used}, false, closing, answer);
        form = f.form;
        if (f.form == Form::refused) return refuse(f.why);
        if (!f.complete) return true;
        head_done = true;
        length = f.length;
        no_body = f.no_body;
        closes = f.closes;
        const size_t head_part = f.head - before;
        if (f.form == Form::whole && before == 0 && !no_body) {
            // Head and body's first bytes in one send, as the program wrote them.
            return put(data, head_part + within_length(n - head_part)) && !excess;
        }
        const bool head_sent =
            f.form == Form::whole ? put(head, f.head) : put(answer, f.answer_len);
        return head_sent && put_body(data + head_part, n - head_part);
    }
    // Sends body bytes within the announced length.
    bool put_body(const char* data, size_t n) { return put(data, within_length(n)) && !excess; }
    // Once the output has ended: the 500 answer when it was none.
    void output_ended() {
        finish();
        if (!has_client() || form == Form::refused || client_lost || head_done) return;
        char answer[kCgiAnswerHeadMax];
        const Framing f = frame_answer({head, head_used}, true, closing, answer);
        if (f.form == Form::refused) refuse(f.why);
    }
    // The answer for a program that cannot be started.
    void not_started() {
        started = false;
        answer_500();
        finish();
    }
};

// How relaying a program's output ended.
enum class Ending {
    output_ended,  // the program closed its output
    program_gone,  // the program exited and its output was awaited for kAfterExitMs
    client_lost,   // the client left or was given up
    answer_over,   // no more output is wanted: refused, or past the announced length
    time_out,      // it ran kProgramLimitMs without ending its output while another client waited
};

// Relays the program's output as it comes, until its end, the program's exit
// (plus kAfterExitMs; what it wrote before exiting is always relayed), the
// client's loss, or the time limit that applies while another client waits.
Ending relay_output(Child& child, Relay& relay) {
    char into[kRelayChunk];  // the relay's own: nothing of the connection's buffer is used
    const size_t room = sizeof into;
    long long exit_deadline = -1;  // set once the program has exited
    size_t left_by_program = 0;    // bytes in the pipe when it exited
    for (;;) {
        const bool running = exit_deadline < 0;
        long long deadline = exit_deadline;
        if (running && relay.turn.others_wait()) {
            deadline = child.started_ms + kProgramLimitMs;
            if (turn_clock_ms() >= deadline && turn_check(relay.turn, true))
                return Ending::time_out;
        }
        if (left_by_program > 0) deadline = -1;
        long long wake = deadline;  // without a pidfd: the next look for the exit
        if (running && child.exited.fd < 0) {
            const long long look = turn_clock_ms() + kExitLookMs;
            wake = wake < 0 ? look : std::min(wake, look);
        }
        pollfd fds[2] = {{child.from.r.fd, POLLIN, 0}, {child.exited.fd, POLLIN, 0}};
        const nfds_t count = running && child.exited.fd >= 0 ? 2 : 1;
        const int ready = turn_poll(relay.turn, fds, count, wake);
        if (ready < 0) return Ending::output_ended;
        if (ready == 0 && !running) {
            if (turn_clock_ms() >= exit_deadline) return Ending::program_gone;
            continue;
        }
        if (ready > 0 && fds[0].revents != 0) {
            const ssize_t n = read(child.from.r.fd, into, room);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Ending::output_ended;
            left_by_program -= std::min(left_by_program, static_cast<size_t>(n));
            if (!relay.take(into, static_cast<size_t>(n))) {
                return relay.client_lost ? Ending::client_lost : Ending::answer_over;
            }
        }
        const bool look_for_exit = count == 2 ? ready > 0 && fds[1].revents != 0 : running;
        if (look_for_exit) child.reap();
        if (look_for_exit &&
            (child.reaped || count == 2)) {  // a pidfd that shows the exit is not asked again
            exit_deadline = turn_clock_ms() + kAfterExitMs;
            left_by_program = pipe_pending(child.from.r.fd);
        }
    }
}

// The ERROR line of a program ended for the time limit; the 500 answer follows
// when no byte of its own answer had gone out.
void cut_program(Child& child, Relay& relay, const char* program) {
    end_program(child);
    const bool unanswered = !relay.answered;
    log_report(LOG_ERROR,
               " [client %d]\r\n\t[%s]  %s: ended after %d s without finishing its output while "
               "another client waits" LOG_TRAILER,
               relay.client_number(), unanswered ? "500 Internal Server Error" : "Answer cut",
               program, kProgramLimitMs / 1000, LOG_AT(LogSite::cgi_cut));
    if (unanswered) relay.answer_500();
    relay.cut = true;  // the connection ends either way
}

// The diagnostic and log line of a program that execve refused, then its 500
// answer: the log holds the line once the client has the 500.
void exec_refused(Relay& relay, const char* program) {
    cgi_report("[ERROR]  Error execute CGI [%s].  [line:%d] [%s]\n", program,
               LOG_LINE_AT(LogSite::cgi_start));
    log_report(LOG_ERROR,
               " [client %d]\r\n\t[500 Internal Server Error] The server internal resource (cgi) "
               "failed to execute the request." LOG_TRAILER,
               relay.client_number(), LOG_AT(LogSite::cgi_start));
    relay.not_started();
}

// Relays a started program's output until it ends. False only for the fixed
// form, when the body could not be written: it then has no answer.
bool run_program(Child& child, Relay& relay, bool body_written, const char* program) {
    if (!program_started(child)) {
        exec_refused(relay, program);
        return true;
    }
    if (!body_written) {
        cgi_report("[ERROR]  Error writing to spawned CGI program.  [line:%d] [%s]\n",
                   LOG_LINE_AT(LogSite::cgi_start));
        // A program may answer without reading all its input: a client gets
        // what it wrote (or the 500 for nothing), never a silent close.
        if (!relay.has_client()) return false;
    }
    const Ending ending = relay_output(child, relay);
    if (ending == Ending::output_ended || ending == Ending::program_gone) relay.output_ended();
    if (ending == Ending::time_out) cut_program(child, relay, program);
    return true;
}

// Runs argv[0] over two pipes, writes len body bytes (NUL bytes included) to its
// standard input, and passes its output to the relay until the program closes it.
// Null when a pipe, the fork, the record or the write of the body failed.
CGI* new_cgi(char** argv, CGI_envp* cgi_envp, const char* body, size_t len, Relay& relay) {
    if (argv == nullptr || argv[0] == nullptr) {
        cgi_report("[ERROR]  No CGI filename in the argument.  [line:%d] [%s]\n",
                   LOG_LINE_AT(LogSite::cgi_start));
        return nullptr;
    }
    CGI* cgi = new (std::nothrow) CGI{-1, -1};
    if (cgi == nullptr) return nullptr;
    char* no_variables[] = {nullptr};
    Child child;
    relay.program = argv[0];
    if (const char* call = start_child(argv, cgi_envp ? cgi_envp->envp : no_variables, child)) {
        const int err = errno;
        log_report(LOG_ERROR,
                   " [client %d]\r\n\t[500 Internal Server Error]  %s: %s failed: %s" LOG_TRAILER,
                   relay.client_number(), argv[0], call, strerror(err), LOG_AT(LogSite::cgi_start));
        relay.not_started();
        delete cgi;
        return nullptr;
    }
    child.started_ms = turn_clock_ms();
    // The body goes in while the child is still starting: a program that ends
    // without reading its input has then rarely gone before the write.
    // The pipe blocks: a write waits while the program has not read what fills it.
    const bool body_written = write_all(child.to.w.fd, body, len) == 0;
    child.to.w.reset();  // the program sees the end of its input
    if (!run_program(child, relay, body_written, argv[0])) {
        delete cgi;
        cgi = nullptr;
    }
    // A program whose client is gone or was given up has nobody to answer.
    if (relay.client_lost) end_program(child);
    child.from.r.reset();  // a program still writing now meets a closed pipe
    settle_child(child);
    return cgi;
}

// A program that is missing, unreadable or whose path is too long: the log line
// first, then the 404 answer.
int answer_missing(const char* path, Respond* respond, Context& cx) {
    const FileFound status = file_status_of(path);
    if (status.outcome != FileOutcome::found) {
        log_file_404(cx.fd, path, status.err, LogSite::file_status);
    }
    respond_404(respond);
    out_head(cx, respond);
    return 1;
}

// The program path: "./cgi/" and the program's name. False when it does not fit.
bool program_path(std::string_view name, char (&req_path)[kProgramPathSize]) {
    const int path_len = snprintf(req_path, sizeof req_path, "%s%.*s", kCgiDir,
                                  static_cast<int>(name.size()), name.data());
    return path_len >= 0 && static_cast<size_t>(path_len) < sizeof req_path;
}

}  // namespace

// ---- execution ----------------------------------------------------------------

CGI* new_cgi_kept(char** argv, CGI_envp* cgi_envp, const char* body, size_t len,
                  CgiKeeper& keeper) {
    Turn alone;
    Relay relay{nullptr, &keeper, alone};
    return new_cgi(argv, cgi_envp, body, len, relay);
}

void free_cgi(CGI* cgi) { delete cgi; }

int handle_cgi_turn(Request* request, Respond* respond, Context& cx) {
    reap_cgi_children();
    const std::string_view name = program_name(request->http_uri);
    char req_path[kProgramPathSize];
    if (!program_path(name, req_path)) {
        // Logged under the whole path, whose status query fails for its length.
        char whole[kProgramPathSize + 8];
        snprintf(whole, sizeof whole, "%s%.*s", kCgiDir, static_cast<int>(name.size()),
                 name.data());
        return answer_missing(whole, respond, cx);
    }
    if (access(req_path, R_OK) != 0) return answer_missing(req_path, respond, cx);

    CGI_envp* cgi_envp = new_cgi_envp();
    if (cgi_envp == nullptr) {
        cgi_report("[ERROR]  Can not alloc envp for cgi.  [line:%d] [%s]\n",
                   LOG_LINE_AT(LogSite::cgi_handle));
        return 1;
    }
    fill_request_envp(cgi_envp, request, req_path, cx.fd);

    char* argv[] = {req_path, nullptr};
    const bool has_body = std::string_view(request->http_method) == "POST" &&
                          request->message_body != nullptr && request->content_length > 0;
    const char* body = has_body ? request->message_body : "";
    const size_t body_len = has_body ? static_cast<size_t>(request->content_length) : 0;
    Relay relay{&cx, nullptr, cx.turn};
    relay.respond = respond;
    relay.closing = respond->closing;
    CGI* cgi = new_cgi(argv, cgi_envp, body, body_len, relay);
    free_cgi_envp(cgi_envp);
    if (cgi == nullptr) {
        cgi_report("[ERROR]  Faild to create CGI [%s].  [line:%d] [%s]\n", req_path,
                   LOG_LINE_AT(LogSite::cgi_handle));
        return 1;
    }
    free_cgi(cgi);
    if (relay.client_lost && !relay.cut) return 2;
    return relay.delimited() ? 0 : 1;
}
