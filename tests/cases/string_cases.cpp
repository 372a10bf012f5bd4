// Memory and string routine cases, run on the host and inside the guest.
#include "decompressor/string.h"
#include "tests/cases/case_sink.h"

namespace {

constexpr const char* SUITE = "string";

// strcmp's exact result is expected: the first differing bytes taken as unsigned and subtracted.
// 0xff − 'a' is 255 − 97 = 158; "" against "x" is 0 − 120 = -120.
struct strcmp_case {
    const char* name;
    const char* cs;
    const char* ct;
    int expected;
};
const strcmp_case strcmp_cases[] = {
    {"strcmp equal", "abc", "abc", 0},
    {"strcmp both empty", "", "", 0},
    {"strcmp bytes are unsigned", "\xff", "a", 158},
    {"strcmp empty below x", "", "x", -120},
    {"strcmp prefix below longer", "ab", "abc", -'c'},
    {"strcmp longer above prefix", "abc", "ab", 'c'},
    {"strcmp first difference wins", "abz", "acA", 'b' - 'c'},
#if defined(CASES_PLANT_FAILURE)
    // Deliberately wrong: proves that a failing case fails the boot test.
    {"strcmp planted failure", "abc", "abc", 1},
#endif
};

// The rows expect strncmp to give only -1, 0 or 1. Bytes compare unsigned, so 0x80 is above 'a'.
struct strncmp_case {
    const char* name;
    const char* cs;
    const char* ct;
    size_t count;
    int expected;
};
const strncmp_case strncmp_cases[] = {
    {"strncmp unsigned order", "\x80", "a", 1, 1},
    {"strncmp equal within count", "abc", "abd", 2, 0},
    {"strncmp below", "abc", "abd", 3, -1},
    {"strncmp above", "abd", "abc", 3, 1},
    {"strncmp count 0", "a", "b", 0, 0},
    {"strncmp end together", "abc", "abc", 100, 0},
    {"strncmp shorter below", "ab", "abc", 100, -1},
};

// A strstr case: expected_offset is where the match starts in s1; -1 expects null. An empty needle
// matches at offset 0.
struct strstr_case {
    const char* name;
    const char* s1;
    const char* s2;
    int expected_offset;  // -1: null
};
const strstr_case strstr_cases[] = {
    {"strstr second byte", "aab", "ab", 1},
    {"strstr in empty", "", "a", -1},
    {"strstr needle longer", "ab", "abc", -1},
    {"strstr empty needle", "abc", "", 0},
    {"strstr at end", "abcabd", "abd", 3},
    {"strstr whole", "abc", "abc", 0},
    {"strstr absent", "abcabc", "abd", -1},
};

// strchr compares only the low byte of c: 0x161 looks for 0x61, 'a', at offset 0. Searching for 0
// finds the terminator.
struct strchr_case {
    const char* name;
    const char* s;
    int c;
    int expected_offset;  // -1: null
};
const strchr_case strchr_cases[] = {
    {"strchr terminator", "abc", 0, 3},
    {"strchr low byte only", "abc", 0x161, 0},
    {"strchr last", "abc", 'c', 2},
    {"strchr absent", "abc", 'z', -1},
    {"strchr high byte", "a\xe9z", 0xe9, 1},
};

struct strnlen_case {
    const char* name;
    const char* s;
    size_t maxlen;
    size_t expected;
};
const strnlen_case strnlen_cases[] = {
    {"strnlen shorter max", "abc", 2, 2},
    {"strnlen max 0", "abc", 0, 0},
    {"strnlen long max", "abc", 100, 3},
    {"strnlen empty", "", 5, 0},
};

// memcpy/memmove/memset/memcmp run on one scratch buffer at the offsets
// given; the expected result comes from a byte-by-byte reference.
constexpr unsigned BUF = 256;

// dest, src and count are offsets into one BUF-byte buffer, and each row keeps dest + count and
// src + count within 256.
struct copy_case {
    const char* name;
    unsigned dest, src, count;
};
const copy_case copy_cases[] = {
    {"copy disjoint", 128, 0, 100},
    {"copy count 0", 10, 5, 0},
    {"copy dest = src", 16, 16, 64},
    {"copy dest = src + 1, count 2", 11, 10, 2},
    {"copy overlap from above, words", 20, 3, 90},
    {"copy overlap from below", 3, 20, 90},
    {"copy overlap from above by 8", 40, 32, 64},
    {"copy tail only", 100, 200, 7},
    {"copy odd alignment", 7, 130, 77},
    {"copy adjacent above", 64, 0, 64},
};

// Only the low byte of value is stored: 0x1a5 fills with 0xa5.
struct fill_case {
    const char* name;
    unsigned dest, count;
    int value;
};
const fill_case fill_cases[] = {
    {"memset count 0", 8, 0, 0x55},
    {"memset 1", 8, 1, 0xaa},
    {"memset 3 unaligned", 9, 3, 0x01},
    {"memset 4", 12, 4, 0x7f},
    {"memset 17", 5, 17, 0xff},
    {"memset low byte only", 30, 33, 0x1a5},
    {"memset 200", 3, 200, 0},
};

// Since 7 is odd, i * 7 + 3 mod 256 differs at each of the 256 offsets, so a byte copied from or
// to the wrong place changes the buffer.
void fill_pattern(u8* buf)
{
    for (unsigned i = 0; i < BUF; i++)
        buf[i] = (u8)(i * 7 + 3);
}

bool same(const u8* a, const u8* b, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

#if !defined(BOOT_FLAVOUR_REALMODE)
// The real-mode build has no memcpy or memmove of this family.
void reference_move(u8* buf, unsigned dest, unsigned src, unsigned count)
{
    // Copying the source out first means overlapping ranges are read before any write. That gives
    // the memmove result both routines are held to.
    u8 tmp[BUF];
    for (unsigned i = 0; i < count; i++)
        tmp[i] = buf[src + i];
    for (unsigned i = 0; i < count; i++)
        buf[dest + i] = tmp[i];
}

// memmove and memcpy are both checked against the same overlap-safe reference and reported under
// the same case name. Each must also return its destination.
void run_copies(const case_sink* sink)
{
    for (const auto& c : copy_cases) {
        u8 want[BUF], got[BUF];
        fill_pattern(want);
        reference_move(want, c.dest, c.src, c.count);

        fill_pattern(got);
        void* r = memmove(got + c.dest, got + c.src, c.count);
        case_report(sink, SUITE, c.name, r == got + c.dest && same(got, want, BUF));

        fill_pattern(got);
        r = memcpy(got + c.dest, got + c.src, c.count);
        case_report(sink, SUITE, c.name, r == got + c.dest && same(got, want, BUF));
    }
}
#endif

void run_fills(const case_sink* sink)
{
    for (const auto& c : fill_cases) {
        u8 want[BUF], got[BUF];
        fill_pattern(want);
        for (unsigned i = 0; i < c.count; i++)
            want[c.dest + i] = (u8)c.value;
        fill_pattern(got);
        // memset must return its destination and leave every byte outside the filled range as the
        // pattern set it.
        void* r = memset(got + c.dest, c.value, c.count);
        case_report(sink, SUITE, c.name, r == got + c.dest && same(got, want, BUF));
    }
}

// The cases expect memcmp and bcmp to return 1 for any difference, whichever buffer holds the
// larger byte, and 0 for equal bytes.
void run_compares(const case_sink* sink)
{
    u8 a[40], b[40];
    for (unsigned i = 0; i < 40; i++)
        a[i] = b[i] = (u8)i;
    case_report(sink, SUITE, "memcmp equal", memcmp(a, b, 40) == 0 && bcmp(a, b, 40) == 0);
    b[39] = 0xff;
    case_report(sink, SUITE, "memcmp last byte larger", memcmp(a, b, 40) == 1 && bcmp(a, b, 40) == 1);
    case_report(sink, SUITE, "memcmp last byte smaller", memcmp(b, a, 40) == 1 && bcmp(b, a, 40) == 1);
    // Only the last byte differs, so a size of 39 stops before it.
    case_report(sink, SUITE, "memcmp stops at size", memcmp(a, b, 39) == 0);
    // Now byte 0 differs too, so a 12-byte compare sees it.
    b[0] = 0x80;
    case_report(sink, SUITE, "memcmp first byte", memcmp(a, b, 12) == 1);
}

}  // namespace

void string_cases_run(const case_sink* sink)
{
    for (const auto& c : strcmp_cases)
        case_report(sink, SUITE, c.name, strcmp(c.cs, c.ct) == c.expected);
    for (const auto& c : strncmp_cases)
        case_report(sink, SUITE, c.name, strncmp(c.cs, c.ct, c.count) == c.expected);
    for (const auto& c : strstr_cases) {
        const char* r = strstr(c.s1, c.s2);
        case_report(sink, SUITE, c.name, c.expected_offset < 0 ? r == nullptr : r == c.s1 + c.expected_offset);
    }
    for (const auto& c : strchr_cases) {
        const char* r = strchr(c.s, c.c);
        case_report(sink, SUITE, c.name, c.expected_offset < 0 ? r == nullptr : r == c.s + c.expected_offset);
    }
    for (const auto& c : strnlen_cases)
        case_report(sink, SUITE, c.name, strnlen(c.s, c.maxlen) == c.expected);
    case_report(sink, SUITE, "strlen", strlen("abc") == 3 && strlen("") == 0);
#if !defined(BOOT_FLAVOUR_REALMODE)
    // The real-mode build has no memcpy or memmove of this family, so only fills and compares run
    // there.
    run_copies(sink);
#endif
    run_fills(sink);
    run_compares(sink);
}
