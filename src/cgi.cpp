// The gateway's entries: runs one CGI/1.1 program per request through the
// relay (cgi_relay.h), and the log lines of its refusals, its time limit and
// the programs that cannot start.
#include "cgi.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "cgi_relay.h"
#include "config.h"
#include "context.h"
#include "io.h"
#include "log.h"
#include "output.h"
#include "respond.h"
#include "static_file.h"
#include "turn.h"

// ---- the relay's log lines --------------------------------------------------

bool Relay::refuse(const char* why) {
    log_report(LOG_ERROR, " [client %d]\r\n\t[500 Internal Server Error]  %s: %s" LOG_TRAILER,
               client_number(), program, why, LOG_AT(LogSite::cgi_refuse));
    form = Form::refused;
    answer_500();
    return false;
}

namespace {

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

// Relays the program's output until its answer is over or paused; over, the
// answer is completed as its ending says and the program settled.
void relay_program(RunningProgram& p) {
    p.paused = false;
    const Ending ending = relay_output(p);
    if (ending == Ending::paused) {
        p.paused = true;
        p.output_fd = p.child.from.r.fd;
        const bool running = p.exit_deadline < 0;
        p.exit_fd = running ? p.child.exited.fd : -1;
        p.wants_room = !p.relay.pending.empty();
        // Waiting for room, only the time limit is due; waiting for output,
        // also the end of the wait after its exit and a look owed to its client.
        const long long limit = running ? p.child.started_ms + kProgramLimitMs : -1;
        p.due_ms = p.wants_room ? limit : earlier(running ? limit : p.exit_deadline,
                                                  p.look_at_ms());
        return;
    }
    if (ending == Ending::output_ended || ending == Ending::program_gone) p.relay.output_ended();
    if (ending == Ending::time_out) cut_program(p.child, p.relay, p.path);
    p.settle();
}

// Relays a started program's output until it ends or is paused. False only
// for the fixed form, when the body could not be written: it then has no answer.
bool run_program(RunningProgram& p, bool body_written) {
    if (!program_started(p.child)) {
        exec_refused(p.relay, p.path);
        p.settle();
        return true;
    }
    if (!body_written) {
        cgi_report("[ERROR]  Error writing to spawned CGI program.  [line:%d] [%s]\n",
                   LOG_LINE_AT(LogSite::cgi_start));
        // A program may answer without reading all its input: a client gets
        // what it wrote (or the 500 for nothing), never a silent close.
        if (!p.relay.has_client()) {
            p.settle();
            return false;
        }
    }
    relay_program(p);
    return true;
}

// Runs argv[0] over two pipes, writes len body bytes (NUL bytes included) to its
// standard input, and passes its output to the relay until the program closes
// it or, while another client waits, the answer is paused (p.paused).
// Null when a pipe, the fork, the record or the write of the body failed.
CGI* new_cgi(char** argv, CGI_envp* cgi_envp, const char* body, size_t len, RunningProgram& p) {
    if (argv == nullptr || argv[0] == nullptr) {
        cgi_report("[ERROR]  No CGI filename in the argument.  [line:%d] [%s]\n",
                   LOG_LINE_AT(LogSite::cgi_start));
        return nullptr;
    }
    CGI* cgi = new (std::nothrow) CGI{-1, -1};
    if (cgi == nullptr) return nullptr;
    char* no_variables[] = {nullptr};
    snprintf(p.path, sizeof p.path, "%s", argv[0]);
    p.relay.program = p.path;
    Child& child = p.child;
    if (const char* call = start_child(argv, cgi_envp ? cgi_envp->envp : no_variables, child)) {
        const int err = errno;
        log_report(LOG_ERROR,
                   " [client %d]\r\n\t[500 Internal Server Error]  %s: %s failed: %s" LOG_TRAILER,
                   p.relay.client_number(), argv[0], call, strerror(err),
                   LOG_AT(LogSite::cgi_start));
        p.relay.not_started();
        delete cgi;
        return nullptr;
    }
    child.started_ms = turn_clock_ms();
    // The body goes in while the child is still starting: a program that ends
    // without reading its input has then rarely gone before the write.
    // The pipe blocks: a write waits while the program has not read what fills it.
    const bool body_written = write_all(child.to.w.fd, body, len) == 0;
    child.to.w.reset();  // the program sees the end of its input
    if (!run_program(p, body_written)) {
        delete cgi;
        cgi = nullptr;
    }
    return cgi;
}

// What handle_cgi_turn returns once the relay has stopped: a paused answer
// goes to the connection's output for its next turn (0), else the answer is
// over (see handle_cgi).
int relay_result(std::unique_ptr<RunningProgram> p, Context& cx) {
    p->relay.respond = nullptr;
    if (p->paused) {
        cx.out.paused.client = p->relay.client;
        cx.out.paused.left = static_cast<long long>(p->relay.pending.size());
        cx.out.paused.program = std::move(p);
        return 0;
    }
    if (p->relay.client_lost && !p->relay.cut) return 2;
    return p->relay.delimited() ? 0 : 1;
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
    RunningProgram p(Relay{nullptr, &keeper, &alone});
    return new_cgi(argv, cgi_envp, body, len, p);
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
    auto p = std::unique_ptr<RunningProgram>(
        new (std::nothrow) RunningProgram(Relay{&cx, nullptr, &cx.turn}));
    CGI* cgi = nullptr;
    if (p != nullptr) {
        p->relay.respond = respond;
        p->relay.client = cx.fd;
        p->relay.closing = respond->closing;
        cgi = new_cgi(argv, cgi_envp, body, body_len, *p);
    }
    free_cgi_envp(cgi_envp);
    if (cgi == nullptr) {
        cgi_report("[ERROR]  Faild to create CGI [%s].  [line:%d] [%s]\n", req_path,
                   LOG_LINE_AT(LogSite::cgi_handle));
        return 1;
    }
    free_cgi(cgi);
    return relay_result(std::move(p), cx);
}

int resume_cgi_turn(PausedAnswer& paused, Context& cx) {
    std::unique_ptr<RunningProgram> p(static_cast<RunningProgram*>(paused.program.release()));
    paused = PausedAnswer{};
    Respond* respond = init_respond();  // for a 500 still owed
    if (respond != nullptr) respond->closing = p->relay.closing;
    p->relay.cx = &cx;
    p->relay.turn = &cx.turn;
    p->relay.respond = respond;
    relay_program(*p);
    const int result = relay_result(std::move(p), cx);
    free_respond(respond);
    out_flush(cx);
    return result;
}
