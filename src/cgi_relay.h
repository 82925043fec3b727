// The relay of a running program's output to its client: the answer framed
// as the output comes, sent in slices while others wait, and the record that
// keeps a paused answer's program and framing between turns.
#pragma once

#include <poll.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "cgi.h"
#include "cgi_answer.h"
#include "cgi_child.h"
#include "context.h"
#include "output.h"
#include "respond.h"
#include "turn.h"

constexpr size_t kRelayChunk = 32 * 1024;  // most bytes taken from the program per read
constexpr size_t kProgramPathSize = 4096;  // the program path and its NUL

// How long output is still awaited once the program itself has exited: a
// background child that keeps the pipe open holds neither answer nor server.
constexpr int kAfterExitMs = 100;
// While another client waits, a program that has run this long without ending
// its output is ended.
constexpr int kProgramLimitMs = 10000;
// A client that has ended its side may have closed, or only half-closed and
// still wait: the two look the same until the server sends. When nothing of
// its answer has gone out this long after, it is sent the interim answer
// below, which a client still there reads past and a client that has closed
// answers with a reset, so its program is ended at once.
constexpr int kEndedLookMs = 1000;
constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";

// Where a program's output goes. With a client, each piece goes out through the
// connection's output as soon as it has been read, paced by the connection's
// turn, framed as the answer's form says; the client always sees where the
// answer ends. Without one it is handed, as written, to the caller's keeper.
struct Relay {
    Context* cx;      // the client's connection; null without a client
    CgiKeeper* kept;  // without a client: takes the output
    Turn* turn;
    Respond* respond = nullptr;  // with a client: a record for error answers
    const char* program = "";    // its path, as the log lines name it
    int client = -1;             // the client number its log lines name
    bool closing = false;        // the request asked for the close
    std::string pending{};       // answer bytes taken and not yet sent: the socket was full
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
    int client_number() const { return client; }
    // Sends n bytes to the client, sliced: while another client waits, what
    // finds no room is kept in `pending`, in order, for a later turn. Without
    // a client, keeps what fits. False once the client is gone.
    bool put(const char* data, size_t n) {
        if (!has_client()) {
            kept->keep(data, n);
            return true;
        }
        answered = true;
        if (!pending.empty()) {
            pending.append(data, n);
            return true;
        }
        out_flush(*cx);
        if (!cx->out.paused.bytes.empty()) {  // earlier answers wait for room: so does this
            pending.assign(data, n);
            return true;
        }
        size_t left = 0;
        const int sent = cx->out.broken ? TURN_GONE
                                        : turn_send(*turn, cx->fd, data, n, &left, 0, true);
        if (sent == TURN_PAUSED) pending.assign(data + (n - left), left);
        if (sent == TURN_PAUSED || sent == TURN_SENT) return true;
        lose_client();
        return false;
    }
    // Sends what waits in `pending`; false once the client is gone.
    bool send_pending() {
        const std::string rest = std::move(pending);
        pending.clear();
        return put(rest.data(), rest.size());
    }
    // The client has gone: nothing more goes out.
    void lose_client() {
        client_lost = true;
        if (has_client()) cx->out.broken = true;
    }
    // True when another client waits and this turn's slice is over.
    bool slice_over() {
        return has_client() && turn_check(*turn) && turn_clock_ms() >= turn->noticed_ms + kSliceMs;
    }
    // The 500 answer, from the respond module's error answers.
    void answer_500() {
        if (has_client()) {
            if (respond == nullptr) return;  // no record could be had: the close says it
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
    // The 500 answer in place of output that cannot be answered, after its
    // log line (cgi.cpp, the gateway's log site). Returns false.
    bool refuse(const char* why);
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
    paused,        // another client waits: the answer goes on at the connection's next turn
};

// A started program and the relay of its answer: what a paused answer keeps
// between turns. Destroyed before its answer is over (its client gone, given
// up, or no place in the line), it ends the program with its process group.
struct RunningProgram final : PausedProgram {
    explicit RunningProgram(const Relay& r) : relay(r) {}
    ~RunningProgram() override { settle(); }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    Child child;
    Relay relay;
    char path[kProgramPathSize] = {};  // the program's path, as its log lines name it
    long long exit_deadline = -1;      // set once the program has exited: output awaited until then
    size_t left_by_program = 0;        // bytes in the pipe when it exited
    bool over = false;                 // no more output is wanted once `pending` has gone
    bool looked = false;               // its client was sent the interim answer (kEndedLookMs)
    bool paused = false;               // its answer waits for the connection's next turn
    bool settled = false;

    // The program's part once its answer is over (or given up): a program
    // whose client is gone is ended, its output closed, and it is reaped or
    // remembered.
    void settle() {
        if (settled || child.pid <= 0) return;
        settled = true;
        if (relay.client_lost || paused) end_program(child);
        child.from.r.reset();  // a program still writing now meets a closed pipe
        settle_child(child);
    }
    // When the interim answer is due: the client has ended its side and
    // nothing of its answer has gone out; -1 when none is.
    long long look_at_ms() const {
        if (end_seen_ms < 0 || looked || relay.answered || !relay.has_client()) return -1;
        return end_seen_ms + kEndedLookMs;
    }
};

// The earlier of two deadlines, -1 standing for none.
long long earlier(long long a, long long b);

// Relays the program's output as it comes, until its end, the program's exit
// (plus kAfterExitMs; what it wrote before exiting is always relayed), the
// client's loss, the time limit that applies while another client waits, or
// the end of its slice while another client waits. The client's socket is
// watched too: a client that has gone ends the relay at once.
Ending relay_output(RunningProgram& p);
