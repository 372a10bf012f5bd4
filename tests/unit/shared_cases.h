// Runs one shared case table against the host build: every case becomes a
// GoogleTest expectation named after the case.
#pragma once

#include <gtest/gtest.h>

#include "tests/cases/case_sink.h"

// Returns the number of cases the suite reported.
inline unsigned run_shared_cases(void (*suite)(const case_sink*))
{
    unsigned seen = 0;
    case_sink sink{[](void* ctx, const char* suite_name, const char* name, bool ok) {
                       (*static_cast<unsigned*>(ctx))++;
                       EXPECT_TRUE(ok) << suite_name << ": " << name;
                   },
                   &seen};
    suite(&sink);
    return seen;
}
