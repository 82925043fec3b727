// The parse entry: runs the scanner and grammar over the front of a buffer,
// completes the record with its body, and finds where the next request begins.
// Also releases records (free_request).
#include "parse.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fast_head.h"
#include "parsing_state.h"

namespace {

int last_outcome = PARSE_INVALID;

constexpr std::string_view head_end_mark = "\r\n\r\n";

// Index just past the first CR LF CR LF in buf, or -1 when there is none.
int head_end(const char* buf, int size) {
    std::string_view data(buf, static_cast<size_t>(size));
    size_t at = data.find(head_end_mark);
    return at == std::string_view::npos ? -1 : static_cast<int>(at + head_end_mark.size());
}

Request* fail(Request* request, const char* buf, int size, int* offset, int outcome) {
    if (request) free_request(request);
    int end = head_end(buf, size);
    *offset = end < 0 ? size : end;
    last_outcome = outcome;
    return nullptr;
}

// Copies the body that follows the head at index end: all content_length bytes
// when they have arrived, else what there is (the request is then partial).
Request* complete(Request* request, const char* buf, int size, int end, int* offset) {
    int wanted = request->content_length;
    int have = std::min(wanted, size - end);
    if (have > 0) memcpy(request->message_body, buf + end, static_cast<size_t>(have));
    *offset = end + std::max(have, 0);
    last_outcome = have < wanted ? PARSE_PARTIAL : PARSE_COMPLETE;
    return request;
}

}  // namespace

Request* parse(char* buf, int size, int /*client_sock*/, int* offset) {
    if (!buf || size <= 0) {
        *offset = 0;
        last_outcome = PARSE_PARTIAL;
        return nullptr;
    }
    // Common heads are recognised without the grammar; it decides all others.
    int fast_end = 0;
    if (Request* fast = fast_head_parse(buf, size, &fast_end)) {
        return complete(fast, buf, size, fast_end, offset);
    }
    Request* request = new_request();
    if (!request) return fail(nullptr, buf, size, offset, PARSE_INVALID);
    // A lone CR at the very end is the first half of a line end still on its
    // way, not a stray control byte: the scanner is not shown it, so such data
    // reads as a head that has not ended yet.
    int scanned = buf[size - 1] == '\r' ? size - 1 : size;
    set_parsing_options(buf, static_cast<size_t>(scanned), request);
    yyrestart(nullptr);
    int result = yyparse();
    if (result != 0) {
        bool partial = result == 1 && parsing_hit_end;
        return fail(request, buf, size, offset, partial ? PARSE_PARTIAL : PARSE_INVALID);
    }
    // The grammar stops on the blank line's CR LF without reading further, so
    // the scanner's position is just past the head.
    int end = static_cast<int>(parsing_scanned());
    if (end < 2 || end > size || memcmp(buf + end - 2, "\r\n", 2) != 0) {
        return fail(request, buf, size, offset, PARSE_INVALID);
    }
    return complete(request, buf, size, end, offset);
}

int parse_last_outcome(void) { return last_outcome; }

void free_request(Request* request) {
    free(request->message_body);
    free(request->headers);
    free(request);
}
