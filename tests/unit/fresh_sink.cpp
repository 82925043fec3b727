// Gives every unit test the log sink as the server starts with it (console
// output, nothing prepared), so that no test inherits another's file mode or
// ring size, whatever the order the tests run in.
#include <gtest/gtest.h>

#include "log.h"

namespace {

class FreshSink : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { LOG_Reset(); }
    void OnTestEnd(const testing::TestInfo&) override { LOG_Reset(); }
};

// Registered before main runs the tests; GoogleTest owns the listener.
const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshSink);
    return true;
}();

}  // namespace
