// The wrapped time() of the unit test binary: the real clock plus the shift a
// test has set (none by default).
#include "clock_shift.h"

namespace {
time_t g_shift = 0;
}

extern "C" time_t __real_time(time_t* out);

extern "C" time_t __wrap_time(time_t* out) {
    time_t now = __real_time(nullptr) + g_shift;
    if (out != nullptr) *out = now;
    return now;
}

namespace sandbox {

ClockShift::ClockShift(time_t seconds) : seconds_(seconds) { g_shift += seconds_; }
ClockShift::~ClockShift() { g_shift -= seconds_; }

}  // namespace sandbox
