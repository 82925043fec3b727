// A movable wall clock for the unit tests: the test binary links with the
// server modules' calls of time() redirected here (--wrap=time), so a test can
// let seconds pass without waiting for them.
#pragma once

#include <ctime>

namespace sandbox {

// Seconds added to what time() reports to the server modules while it lives.
class ClockShift {
   public:
    explicit ClockShift(time_t seconds);
    ~ClockShift();
    ClockShift(const ClockShift&) = delete;
    ClockShift& operator=(const ClockShift&) = delete;

   private:
    time_t seconds_;
};

}  // namespace sandbox
