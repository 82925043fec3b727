// The dispatcher: every request's answer, chosen by one table of rows (error
// answers, files, programs, the echo), sent through the connection's output,
// with each answer's log line.
#pragma once

#include <cstddef>
#include <string_view>

#include "config.h"
#include "context.h"
#include "log_sites.h"
#include "parse.h"
#include "respond.h"

// True when the URI may become a file or program path: it starts with "/" and
// holds no ".." segment, so the path stays under the directory it is joined to.
bool confined(std::string_view uri);

// True when a header line named `name` (any letter case) lists `token` (any
// letter case) among its comma-separated values.
bool header_lists(const Request* request, std::string_view name, std::string_view token);

// Why the reader hands over a request that is not to be routed: late_ms > 0,
// its bytes did not complete within that bound while another client waited
// (request null: answered 400); coding, its body has a transfer coding not
// implemented (answered 501). Both end the connection.
struct Refusal {
    int late_ms = 0;
    bool coding = false;
};
// A request handed over to be routed.
inline constexpr Refusal kNoRefusal{};

// Answers one request in the connection's context and releases both records
// (request null: the bytes do not form a request). bytes: the request as it
// arrived, head and body, request_bytes long as parse framed it; only read,
// by the echo, before serve returns (null with a null request). Answers are
// built and queued in cx's output, and sent at once unless the reader batches
// them. Returns non-zero when the connection must end. The reader calls this
// form; request2respond is the fixed one.
int serve(Context& cx, Respond* respond, Request* request, const char* bytes,
          size_t request_bytes, Refusal refusal);

#include "fixed_entries.h"  // request2respond
