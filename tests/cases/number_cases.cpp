// Number parser cases, run on the host, in the 64-bit guest and, for the
// routines the real-mode setup carries, in the 16-bit guest.
#include "decompressor/number.h"
#include "tests/cases/case_sink.h"

namespace {

// Suite name passed with every case report from this file.
constexpr const char* SUITE = "number";
// All 64 bits set; the rows use it as the largest value a 64-bit parse can return.
constexpr u64 U64_MAX = ~(u64)0;

// One simple_strtoull call: the text, the base it is parsed in, the value expected, and the offset
// the end pointer must land on. Base 0 lets the text choose: a 0x or 0X prefix followed by a hex
// digit means 16, a leading 0 means 8, anything else 10.
struct strtoull_case {
    const char* name;
    const char* text;
    unsigned base;
    u64 expected;
    unsigned end;  // offset of the first byte not used
};
// The wrap rows expect the value modulo 2^64: 123456789012345678901 less 6 × 2^64 is
// 12776324570088369205. In base 1000, "12" is 1 × 1000 + 2 = 1002, because every letter and digit
// value is below the base and only the terminator stops the scan.
const strtoull_case strtoull_cases[] = {
    {"strtoull base 0 hex", "0x1f", 0, 31, 4},
    {"strtoull base 0 upper prefix", "0X1F", 0, 31, 4},
    {"strtoull base 0 0x without digit is octal 0", "0xg", 0, 0, 1},
    {"strtoull base 0 octal", "017", 0, 15, 3},
    {"strtoull base 0 octal stops at 8", "08", 0, 0, 1},
    {"strtoull base 0 decimal", "1234x", 0, 1234, 4},
    {"strtoull base 16 bare prefix skipped", "0x", 16, 0, 2},
    {"strtoull base 16 mixed case", "fF", 16, 255, 2},
    {"strtoull base 8 stops at 9", "19", 8, 1, 1},
    {"strtoull base 10 keeps 0x", "0x1f", 10, 0, 1},
    {"strtoull 20 digits", "12345678901234567890", 10, 12345678901234567890ull, 20},
    {"strtoull 21 digits wrap", "123456789012345678901", 10, 12776324570088369205ull, 21},
    {"strtoull 16 hex digits", "ffffffffffffffff", 16, U64_MAX, 16},
    {"strtoull 17 hex digits wrap", "10000000000000000", 16, 0, 17},
    {"strtoull empty", "", 10, 0, 0},
    {"strtoull no white space skip", " 12", 10, 0, 0},
    {"strtoull no sign", "-1", 10, 0, 0},
    {"strtoull digit equal to base 12", "1c", 12, 1, 1},
    {"strtoull base 12", "1a", 12, 22, 2},
    {"strtoull base 1000 stops at the terminator", "12", 1000, 1002, 2},
};

// A simple_strtol case. The expected value is a boot_long, so its width follows the build flavour;
// the rows below are chosen per flavour to match.
struct strtol_case {
    const char* name;
    const char* text;
    boot_long expected;
    unsigned end;
};
// Every row is parsed with base 0, so "-0x10" reads as hex. In the real-mode rows, 4294967297 is
// 2^32 + 1, whose low 32 bits are 1; negated, that gives -1. The digits of 4294967295 keep
// 0xffffffff, which is -1 as a signed 32-bit value.
const strtol_case strtol_cases[] = {
    {"strtol negative", "-12", -12, 3},
    {"strtol plus is not a sign", "+12", 0, 0},
    {"strtol negative hex", "-0x10", -16, 5},
    {"strtol lone minus", "-", 0, 1},
#if defined(BOOT_FLAVOUR_REALMODE)
    // The setup's build keeps the low 32 bits.
    {"strtol 32-bit negation", "-4294967297", -1, 11},
    {"strtol 32-bit wrap", "4294967295", -1, 10},
#else
    {"strtol 64-bit negation", "-4294967297", -4294967297ll, 11},
    {"strtol 64-bit", "4294967295", 4294967295ll, 10},
    {"strtol most negative", "-9223372036854775808", (s64)0x8000000000000000ull, 20},
#endif
};

// Preloaded into the output before each call, so a failing call can be shown to leave the output
// unwritten.
constexpr u64 UNTOUCHED = 0x5a5a5a5a5a5a5a5aull;

// rc is 0, NUMBER_ERANGE or NUMBER_EINVAL; value is compared only when rc is 0.
struct kstrtoull_case {
    const char* name;
    const char* text;
    unsigned base;
    int rc;
    u64 value;  // expected when rc is 0
};
// The accepted forms: one trailing line feed, a leading plus, and a prefix under base 0 or 16.
// Overflow is reported as ERANGE even when junk follows it. In base 2^31, "10" is exactly 2^31,
// while "1000" is 2^93 and overflows.
const kstrtoull_case kstrtoull_cases[] = {
    {"kstrtoull max", "18446744073709551615", 10, 0, U64_MAX},
    {"kstrtoull max + 1", "18446744073709551616", 10, NUMBER_ERANGE, 0},
    {"kstrtoull far too large", "99999999999999999999999", 10, NUMBER_ERANGE, 0},
    {"kstrtoull overflow wins over junk", "99999999999999999999x", 10, NUMBER_ERANGE, 0},
    {"kstrtoull one line feed", "12\n", 10, 0, 12},
    {"kstrtoull two line feeds", "12\n\n", 10, NUMBER_EINVAL, 0},
    {"kstrtoull trailing space", "12 ", 10, NUMBER_EINVAL, 0},
    {"kstrtoull minus", "-1", 10, NUMBER_EINVAL, 0},
    {"kstrtoull empty", "", 10, NUMBER_EINVAL, 0},
    {"kstrtoull lone plus", "+", 10, NUMBER_EINVAL, 0},
    {"kstrtoull lone line feed", "\n", 10, NUMBER_EINVAL, 0},
    {"kstrtoull plus hex base 0", "+0x10", 0, 0, 16},
    {"kstrtoull bare prefix base 16", "0x", 16, NUMBER_EINVAL, 0},
    {"kstrtoull 0xg base 0", "0xg", 0, NUMBER_EINVAL, 0},
    {"kstrtoull hex max", "0xffffffffffffffff", 16, 0, U64_MAX},
    {"kstrtoull hex max + 1", "0x10000000000000000", 16, NUMBER_ERANGE, 0},
    {"kstrtoull octal max", "01777777777777777777777", 0, 0, U64_MAX},
    {"kstrtoull octal max + 1", "2000000000000000000000", 8, NUMBER_ERANGE, 0},
    {"kstrtoull last digit decides", "18446744073709551610", 10, 0, 18446744073709551610ull},
    // Above base 16 a value below 2^60 can still overflow in one step:
    // 256^8 = 2^64.
    {"kstrtoull base 256 below 2^64", "10000000", 256, 0, 1ull << 56},
    {"kstrtoull base 256 overflow", "100000000", 256, NUMBER_ERANGE, 0},
    {"kstrtoull base 17 overflow", "1000000000000000g", 17, NUMBER_EINVAL, 0},
    {"kstrtoull base 2^31 overflow", "1000", 0x80000000u, NUMBER_ERANGE, 0},
    {"kstrtoull base 2^31", "10", 0x80000000u, 0, 0x80000000u},
    {"kstrtoull base 1", "000", 1, 0, 0},
    {"kstrtoull base 1 no digit", "1", 1, NUMBER_EINVAL, 0},
    // The terminator is no digit in any base.
    {"kstrtoull base 256 stops at the terminator", "ff", 256, 0, 15 * 256 + 15},
    {"kstrtoull largest base", "f", 0xffffffffu, 0, 15},
};

// parse_decimal reads only the leading decimal digits, takes no sign, and keeps 32 bits.
// 4294967297 is 2^32 + 1 and comes back as 1.
struct decimal_case {
    const char* name;
    const char* text;
    u32 expected;
};
const decimal_case decimal_cases[] = {
    {"parse_decimal leading digits", "42abc", 42},
    {"parse_decimal none", "abc", 0},
    {"parse_decimal no sign", "-5", 0},
    {"parse_decimal wraps at 2^32", "4294967297", 1},
    {"parse_decimal max", "4294967295", 0xffffffffu},
};

#if !defined(BOOT_FLAVOUR_REALMODE)
// Each memparse suffix, in either case, shifts the value left by 10 more bits: K 10, M 20, G 30, T
// 40, P 50, E 60. 16E is 2^4 shifted by 60, i.e. 2^64, which leaves 0 in 64 bits. The end pointer
// stops after the one suffix read, or before a byte that is no suffix.
struct memparse_case {
    const char* name;
    const char* text;
    u64 expected;
    unsigned end;
};
const memparse_case memparse_cases[] = {
    {"memparse K", "4K", 4096, 2},
    {"memparse g", "1g", 1ull << 30, 2},
    {"memparse unknown suffix", "3Q", 3, 1},
    {"memparse M hex", "0x10M", 16ull << 20, 5},
    {"memparse t", "2t", 2ull << 40, 2},
    {"memparse P", "1P", 1ull << 50, 2},
    {"memparse e", "1e", 1ull << 60, 2},
    {"memparse bits shifted out", "16E", 0, 3},
    {"memparse suffix only", "k", 0, 1},
    {"memparse plain", "123", 123, 3},
    {"memparse one suffix only", "1kk", 1024, 2},
};

// Preloaded into the int get_option may store; it must survive when nothing is parsed.
constexpr int NOT_STORED = 0x5a5a5a5a;

// The rows show the return codes: 0 when no number is read, 1 for a number at the end of the list,
// 2 for one followed by a comma (cursor past the comma), and 3 for one followed by a hyphen
// (cursor left on the hyphen).
struct get_option_case {
    const char* name;
    const char* text;
    int rc;
    int value;  // NOT_STORED: pint must keep its contents
    unsigned end;
};
const get_option_case get_option_cases[] = {
    {"get_option comma", "5,6", 2, 5, 2},
    {"get_option range", "5-9", 3, 5, 1},
    {"get_option negative", "-4", 1, -4, 2},
    {"get_option no number", "x", 0, 0, 0},
    {"get_option empty", "", 0, NOT_STORED, 0},
    {"get_option most negative", "-2147483648", 1, (int)0x80000000u, 11},
    {"get_option low 32 bits", "4294967297", 1, 1, 10},
    {"get_option hex comma", "0x10,", 2, 16, 5},
    {"get_option other byte ends list", "7;8", 1, 7, 1},
};

// Checked slots after ints[0]; the test array is 4 larger to catch writes past it.
constexpr int ARRAY = 16;

// get_options stores the count in ints[0] and the numbers from ints[1] on. nints counts ints[0]
// too, so a capacity of 3 holds two numbers and a capacity of 1 or less holds none.
struct get_options_case {
    const char* name;
    const char* text;
    int nints;
    int count;           // expected ints[0]
    int stored;          // slots after ints[0] that are written
    int values[ARRAY];   // their expected contents
    unsigned end;        // offset of the returned cursor
};
// A range "a-b" expands to every value from a to b, so "1-3,7" gives 1, 2, 3, 7 and a count of 4.
// With nints 0, the rows expect a count with nothing stored.
const get_options_case get_options_cases[] = {
    {"get_options range and number", "1-3,7", 10, 4, 4, {1, 2, 3, 7}, 5},
    {"get_options counting only", "1-3,7", 0, 4, 0, {}, 5},
    {"get_options stops at capacity", "1,2,3", 3, 2, 2, {1, 2}, 4},
    {"get_options descending range", "5-3", 10, 0, 1, {5}, 2},
    {"get_options empty", "", 10, 0, 0, {}, 0},
    {"get_options junk after comma", "1,x", 10, 1, 2, {1, 0}, 2},
    // A range wider than the array fills what fits and stops there; a
    // 32-bit slot index would turn negative here and write below ints.
    {"get_options huge range is clamped", "0-2147483647,3", 10, 9, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 2},
    {"get_options huge range counted", "0-2147483647,3", 0, 0x7fffffff, 0, {}, 14},
    {"get_options range from most negative", "-2147483648-2147483647", 4, 3, 3,
     {(int)0x80000000u, (int)0x80000001u, (int)0x80000002u}, 12},
    {"get_options range ending on capacity", "1-4", 4, 3, 3, {1, 2, 3}, 2},
    {"get_options capacity 1 reads nothing", "1,2", 1, 0, 0, {}, 0},
    {"get_options negative capacity reads nothing", "1,2", -5, 0, 0, {}, 0},
};
#endif

// Each text is parsed twice, once with a null end pointer, and both values must agree.
void run_strtoull(const case_sink* sink)
{
    for (const auto& c : strtoull_cases) {
        char* end = nullptr;
        u64 v = simple_strtoull(c.text, &end, c.base);
        bool same_without_end = simple_strtoull(c.text, nullptr, c.base) == v;
        case_report(sink, SUITE, c.name, v == c.expected && end == c.text + c.end && same_without_end);
    }
    for (const auto& c : strtol_cases) {
        char* end = nullptr;
        // Always base 0, so each text's prefix picks its base.
        boot_long v = simple_strtol(c.text, &end, 0);
        case_report(sink, SUITE, c.name, v == c.expected && end == c.text + c.end);
    }
}

// On rc 0 the stored value is checked; on any error the output must still hold UNTOUCHED.
void run_kstrtoull(const case_sink* sink)
{
    for (const auto& c : kstrtoull_cases) {
        u64 v = UNTOUCHED;
        int rc = kstrtoull(c.text, c.base, &v);
        bool ok = rc == c.rc && (rc == 0 ? v == c.value : v == UNTOUCHED);
        case_report(sink, SUITE, c.name, ok);
    }
}

#if !defined(BOOT_FLAVOUR_REALMODE)
void run_lists(const case_sink* sink)
{
    for (const auto& c : memparse_cases) {
        char* end = nullptr;
        u64 v = memparse(c.text, &end);
        // memparse with a null end pointer must give the same value.
        case_report(sink, SUITE, c.name, v == c.expected && end == c.text + c.end && memparse(c.text, nullptr) == v);
    }
    for (const auto& c : get_option_cases) {
        // get_option moves a char** cursor; the cast lets the constant case text serve as one.
        char* cur = const_cast<char*>(c.text);
        int v = NOT_STORED;
        int rc = get_option(&cur, &v);
        case_report(sink, SUITE, c.name, rc == c.rc && v == c.value && cur == c.text + c.end);
    }
    char* null_cursor = nullptr;
    // A null cursor returns 0 before anything is read, so a null pint is never used.
    case_report(sink, SUITE, "get_option null cursor", get_option(&null_cursor, nullptr) == 0);

    for (const auto& c : get_options_cases) {
        // Slots past the written ones keep their pattern: nothing is
        // written beyond the array's capacity.
        int ints[ARRAY + 4];
        // Every slot, including the 4 past ARRAY, starts as NOT_STORED.
        for (int& v : ints)
            v = NOT_STORED;
        char* end = get_options(c.text, c.nints, ints);
        bool ok = ints[0] == c.count && end == c.text + c.end;
        // Slot k is expected to hold values[k - 1] up to the stored count and the untouched
        // pattern beyond it, through the extra 4 slots.
        for (int k = 1; k < ARRAY + 4; k++)
            ok = ok && ints[k] == (k <= c.stored ? c.values[k - 1] : NOT_STORED);
        case_report(sink, SUITE, c.name, ok);
    }
}
#endif

}  // namespace

// The real-mode build carries neither memparse nor get_option(s), so only the parsers it has are
// run there.
void number_cases_run(const case_sink* sink)
{
    run_strtoull(sink);
    run_kstrtoull(sink);
    for (const auto& c : decimal_cases)
        case_report(sink, SUITE, c.name, parse_decimal(c.text) == c.expected);
#if !defined(BOOT_FLAVOUR_REALMODE)
    run_lists(sink);
#endif
}
