#include <gtest/gtest.h>

#include <string>

#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "decompressor/string.h"
#include "hw/fake/fake_hw.h"
#include "tests/cases/case_sink.h"

namespace {

// The shared table, run against the host build.
TEST(StringRoutines, SharedCaseTable)
{
    fake_hw_reset();
    unsigned seen = 0;
    struct ctx_t {
        unsigned* seen;
    } ctx{&seen};
    case_sink sink{[](void* c, const char* suite, const char* name, bool ok) {
                       (*static_cast<ctx_t*>(c)->seen)++;
                       EXPECT_TRUE(ok) << suite << ": " << name;
                   },
                   &ctx};
    string_cases_run(&sink);
    EXPECT_GT(seen, 50u);
}

// A UART that is always ready and keeps what it is sent.
struct serial_capture {
    std::string text;
    serial_capture()
    {
        fake_hw_reset();
        port_io_use_defaults();
        serial_console_base = 0x3f8;
        fake_hw_state().port_in = [](u16 port, unsigned) -> u32 { return port == 0x3fd ? 0x20 : 0; };
        fake_hw_state().port_out = [this](u16 port, unsigned, u32 v) {
            if (port == 0x3f8)
                text += (char)v;
        };
    }
    ~serial_capture()
    {
        serial_console_base = 0;
        fake_hw_reset();
    }
};

const std::string kWarning = "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n";

struct overlap_case {
    const char* name;
    int dest, src, count;
    bool warns;
};

class MemcpyOverlap : public ::testing::TestWithParam<overlap_case> {};

TEST_P(MemcpyOverlap, WarnsOnlyWhenAForwardCopyWouldCorrupt)
{
    const auto& c = GetParam();
    serial_capture serial;
    char buf[64], want[64];
    for (int i = 0; i < 64; i++)
        buf[i] = want[i] = (char)('A' + i % 26);
    ::memmove(want + c.dest, want + c.src, c.count);  // the C library's, as reference

    memcpy(buf + c.dest, buf + c.src, c.count);

    EXPECT_EQ(std::string(buf, 64), std::string(want, 64));
    EXPECT_EQ(serial.text, c.warns ? kWarning : "");
}

INSTANTIATE_TEST_SUITE_P(Table, MemcpyOverlap,
                         ::testing::Values(overlap_case{"dest_is_src_plus_1", 11, 10, 2, true},
                                           overlap_case{"dest_is_src", 10, 10, 20, false},
                                           overlap_case{"dest_below_src", 2, 10, 20, false},
                                           // Closer than a word, with a tail: each word is read
                                           // before the next store reaches it.
                                           overlap_case{"dest_three_below_src", 7, 10, 37, false},
                                           overlap_case{"touching_from_above", 30, 10, 20, false},
                                           overlap_case{"one_byte_overlap", 29, 10, 20, true},
                                           overlap_case{"count_0", 11, 10, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StringRoutines, MemmoveNeverWarns)
{
    serial_capture serial;
    char buf[32] = "abcdefghijklmnopqrstuvwxyz";
    memmove(buf + 1, buf, 20);
    EXPECT_EQ(std::string(buf, 21), "aabcdefghijklmnopqrst");
    EXPECT_EQ(serial.text, "");
}

// The 8-byte loop must not read or write one byte outside the ranges, which
// ASan checks when the buffers are exactly as long as the copy.
TEST(StringRoutines, CopiesStayInsideExactBuffers)
{
    for (size_t n = 0; n < 40; n++) {
        auto* src = new char[n];
        auto* dst = new char[n];
        for (size_t i = 0; i < n; i++)
            src[i] = (char)i;
        memcpy(dst, src, n);
        EXPECT_EQ(memcmp(dst, src, n), 0);
        memset(dst, 0x5a, n);
        for (size_t i = 0; i < n; i++)
            EXPECT_EQ(dst[i], 0x5a);
        delete[] src;
        delete[] dst;
    }
}

}  // namespace
