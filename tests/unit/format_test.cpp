#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "image/setup/format.h"
#include "image/setup/host/fake_bios.h"
#include "tests/cases/format_capture.h"
#include "tests/unit/shared_cases.h"

namespace {

TEST(Format, SharedCaseTable) { EXPECT_GE(run_shared_cases(format_cases_run), 50u); }

// Against the C library's formatter, an independent implementation, over
// every combination where the two are meant to agree: integer conversions
// of non-zero values.  They differ by design where '0' meets a precision
// (here zeros still pad the field), and where '#' meets a precision in
// octal (here the prefix is always added).
TEST(Format, AgreesWithTheCLibraryOnIntegerDirectives)
{
    const char* flag_sets[] = {"", "-", "+", " ", "0", "#", "-+", "+0", " 0", "-#", "#0", "+ "};
    const char* widths[] = {"", "1", "5", "12"};
    const char* precisions[] = {"", ".0", ".1", ".5", ".12"};
    const char conversions[] = {'d', 'i', 'u', 'x', 'X', 'o'};
    const unsigned values[] = {1, 7, (unsigned)-42, 255, 0x80000000u, 0xffffffffu, 0x8000, 12345678};
    unsigned compared = 0;
    for (const char* f : flag_sets)
        for (const char* w : widths)
            for (const char* p : precisions)
                for (char c : conversions) {
                    std::string flags = f;
                    bool zero = flags.find('0') != std::string::npos;
                    bool special = flags.find('#') != std::string::npos;
                    if (*p && (zero || (special && c == 'o')))
                        continue;
                    std::string format = "%" + flags + w + p + c;
                    for (unsigned v : values) {
                        char ours[64], theirs[64];
                        int n = sprintf(ours, format.c_str(), v);
                        int m = std::snprintf(theirs, sizeof theirs, format.c_str(), v);
                        EXPECT_EQ(std::string(ours), std::string(theirs)) << format << " " << v;
                        EXPECT_EQ(n, m) << format << " " << v;
                        compared++;
                    }
                }
    EXPECT_GT(compared, 5000u);
}

TEST(Format, BasesOtherThan8And16AreDecimal)
{
    char out[16];
    for (int base : {0, 1, 10, 17, -16, INT_MAX}) {
        *format_number(out, 1234, base, -1, -1, 0) = 0;
        EXPECT_STREQ(out, "1234") << base;
    }
}

TEST(Format, FieldDigitsBeyondIntAreHeld)
{
    // The sanitizers see any signed overflow while the digits are read.
    char out[16];
    EXPECT_EQ(sprintf(out, "%99999999999.99999999999q"), 2);
    EXPECT_STREQ(out, "%q");
}

}  // namespace

// The host side of the formatter's capture: the setup's console writes each
// character through the BIOS teletype, and putchar adds a carriage return
// before each line feed, which the capture leaves out again.
namespace {
std::string captured;
}

void format_capture_begin()
{
    captured.clear();
    fake_bios_reset();
    fake_bios_state().handler = [](u8 number, const bios_regs& in, bios_regs&) {
        if (number == 0x10 && in.ah == 0x0e && in.al != '\r')
            captured += (char)in.al;
    };
}

const char* format_capture_text() { return captured.c_str(); }
