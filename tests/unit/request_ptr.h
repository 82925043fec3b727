// An owning pointer to a parsed Request, released with free_request, so that
// tests release every record on every path.
#pragma once

#include <memory>

#include "parse.h"

struct RequestDeleter {
    void operator()(Request* r) const { free_request(r); }
};
using RequestPtr = std::unique_ptr<Request, RequestDeleter>;
