/*
 * Runs the shared table of number-parsing cases through number_cases_run and requires the returned
 * count to exceed 70.
 */
#include "tests/unit/shared_cases.h"

namespace {

TEST(NumberParsing, SharedCaseTable) { EXPECT_GT(run_shared_cases(number_cases_run), 70u); }

}  // namespace
