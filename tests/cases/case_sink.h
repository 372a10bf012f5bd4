// Case tables shared by the host unit tests and the in-guest runner.  The
// same table and the same checks run against the host build and against the
// freestanding build on a real (emulated) processor; each side reports
// through its own sink.
#pragma once

#include "records/types.h"

struct case_sink {
    void (*result)(void* ctx, const char* suite, const char* name, bool ok);
    void* ctx;
};

inline void case_report(const case_sink* sink, const char* suite, const char* name, bool ok)
{
    sink->result(sink->ctx, suite, name, ok);
}

// Byte-for-byte equality of two texts, without the routines under test.
inline bool case_text_equal(const char* a, const char* b)
{
    for (; *a == *b; a++, b++)
        if (*a == 0)
            return true;
    return false;
}

// Every shared suite; each runs all of its cases and reports each one.
void string_cases_run(const case_sink* sink);
void cpu_feature_cases_run(const case_sink* sink);
void verify_processor_cases_run(const case_sink* sink);  // not in the 16-bit build
void early_console_cases_run(const case_sink* sink);
void number_cases_run(const case_sink* sink);
void cmdline_cases_run(const case_sink* sink);
void args_cases_run(const case_sink* sink);
void format_cases_run(const case_sink* sink);
