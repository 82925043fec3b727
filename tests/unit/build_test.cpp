// Checks that the test setup links the server's modules.
#include <gtest/gtest.h>

#include "parse.h"

TEST(Build, RecordLayout) { EXPECT_EQ(sizeof(Request{}.http_uri), 4096u); }
