#include <cctype>

#include "decompressor/args.h"
#include "tests/unit/shared_cases.h"

namespace {

TEST(ArgumentTokenizer, SharedCaseTable) { EXPECT_GT(run_shared_cases(args_cases_run), 30u); }

// For ASCII the table must agree with the C library's classes in the C locale.
TEST(CharClassTable, AsciiAgreesWithTheCLibrary)
{
    for (int c = 0; c < 128; c++) {
        u8 bits = char_class_table[c];
        EXPECT_EQ(!!(bits & CHAR_UPPER), !!isupper(c)) << c;
        EXPECT_EQ(!!(bits & CHAR_LOWER), !!islower(c)) << c;
        EXPECT_EQ(!!(bits & CHAR_DIGIT), !!isdigit(c)) << c;
        EXPECT_EQ(!!(bits & CHAR_CONTROL), !!iscntrl(c)) << c;
        EXPECT_EQ(!!(bits & CHAR_PUNCT), !!ispunct(c)) << c;
        EXPECT_EQ(!!(bits & CHAR_SPACE), !!isspace(c)) << c;
        EXPECT_EQ(!!(bits & CHAR_HEX_LETTER), isxdigit(c) && isalpha(c)) << c;
        EXPECT_EQ(!!(bits & CHAR_HARD_SPACE), c == ' ') << c;
    }
}

// Every Latin-1 letter is exactly one of upper and lower case, and nothing
// else; 0x80-0x9F carry no class at all.
TEST(CharClassTable, UpperHalf)
{
    for (int c = 0x80; c < 0x100; c++) {
        u8 bits = char_class_table[c];
        if (c < 0xa0)
            EXPECT_EQ(bits, 0) << c;
        else if (c == 0xa0)
            EXPECT_EQ(bits, CHAR_SPACE | CHAR_HARD_SPACE);
        else if (c < 0xc0 || c == 0xd7 || c == 0xf7)
            EXPECT_EQ(bits, CHAR_PUNCT) << c;
        else
            EXPECT_EQ(bits, c < 0xdf ? CHAR_UPPER : CHAR_LOWER) << c;
    }
}

}  // namespace
