// The fixed entry points for callers that bring no connection of their own:
// file_status for the CGI gateway's line on a missing program, and the unit
// tests of these names; each runs the server's own code for this one call.
#include <cerrno>
#include <cstring>

#include "cgi.h"
#include "dispatch.h"
#include "respond.h"
#include "static_file.h"
#include "turn.h"

namespace {
// The client file_status last named: the builders that follow it name it in
// their own failure lines, as their fixed signatures bring none.
int g_client = 0;

void build_200(Respond* respond, const char* PATH, bool with_body) {
    FileFound file = find_file(PATH, with_body ? respond->message_body : nullptr);
    int err = file.err;
    if (file.outcome == FileOutcome::found) {
        if (respond_200(respond, PATH, file, with_body)) return;
        err = ENOMEM;
    }
    log_file_404(g_client, PATH, err,
                 with_body ? LogSite::respond_GET_200 : LogSite::respond_HEAD_200);
    respond_404(respond);
    respond->content_length = 0;
}
}  // namespace

int file_status(const char* PATH, int client_sock) {
    g_client = client_sock;
    FileFound file = file_status_of(PATH);
    if (file.outcome == FileOutcome::found) return 0;
    return log_file_404(client_sock, PATH, file.err, LogSite::file_status);
}

void respond_HEAD_200(Respond* respond, const char* PATH) { build_200(respond, PATH, false); }

void respond_GET_200(Respond* respond, const char* PATH) { build_200(respond, PATH, true); }

int handle_cgi(Request* request, char* buf, int client_sock) {
    Turn alone;
    return handle_cgi_turn(request, buf, client_sock, alone, false);
}

int request2respond(Respond* respond, Request* request, char* buf, int client_sock) {
    Context cx(client_sock);
    int end = parse_last_request_end();
    size_t request_bytes = end >= 0 ? static_cast<size_t>(end) : strlen(buf);
    return serve(cx, respond, request, buf, request_bytes, {});
}
