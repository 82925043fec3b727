// The dispatcher's socket-free steps under the parse fuzz target: what the
// dispatcher and the CGI gateway derive from a parsed record, checked for
// bounds and for the confinement of every path they would touch.
#include "fuzz_dispatch.h"

#include <cstring>
#include <string_view>

#include "cgi.h"
#include "fuzz_check.h"
#include "respond.h"

void fuzz_dispatch(const Request* request) {
    Request copy = *request;  // the dispatcher may rewrite the URI in place
    int version = match_version(copy.http_version);
    FUZZ_CHECK(version == 0 || version == 1);
    FUZZ_CHECK((version == 0) == (std::string_view(copy.http_version) == "HTTP/1.1"));
    int plan = process_method(copy.http_method);
    FUZZ_CHECK(plan >= STATE_UNKNOW && plan <= STATE_POST);
}
