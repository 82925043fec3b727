// The fuzz targets' assertion: a property that fails is reported and the run
// aborts, which libFuzzer records as a finding with the input that caused it.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>

// The report goes through the sanitizer's report channel, which libFuzzer keeps
// open when it silences the target's own standard output and error.
#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            char fuzz_msg_[512];                                                                \
            std::snprintf(fuzz_msg_, sizeof fuzz_msg_, "fuzz check failed: %s at %s:%d", #cond, \
                          __FILE__, __LINE__);                                                  \
            __sanitizer_report_error_summary(fuzz_msg_);                                        \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)
