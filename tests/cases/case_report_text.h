// How an in-guest runner reports: one "case SUITE: NAME: ok|FAIL" line per
// case and a closing count, through whatever text writer the runner has
// (the console in long mode, a bare serial writer in real mode).
#pragma once

#include "tests/cases/case_sink.h"

struct case_text_tally {
    void (*write)(const char* text);
    unsigned passed, failed;
};

inline void case_write_decimal(void (*write)(const char*), unsigned v)
{
    char buf[12];
    int i = sizeof buf - 1;
    buf[i] = 0;
    do {
        buf[--i] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    write(buf + i);
}

inline void case_report_text(void* ctx, const char* suite, const char* name, bool ok)
{
    auto* t = static_cast<case_text_tally*>(ctx);
    (ok ? t->passed : t->failed)++;
    t->write("case ");
    t->write(suite);
    t->write(": ");
    t->write(name);
    t->write(ok ? ": ok\n" : ": FAIL\n");
}

// "<runner>: N passed, M failed"
inline void case_write_summary(const case_text_tally* t, const char* runner)
{
    t->write(runner);
    t->write(": ");
    case_write_decimal(t->write, t->passed);
    t->write(" passed, ");
    case_write_decimal(t->write, t->failed);
    t->write(" failed\n");
}
