// The dispatcher's socket-free steps, run by the parse fuzz target on every
// record that parse_request() returns.
#pragma once

#include "parse.h"

// Runs version and method classification, path forming and confinement, and
// the CGI path and environment building on a copy of `request`, and checks what
// must hold of each result. Leaves `request` unchanged.
void fuzz_dispatch(const Request* request);
