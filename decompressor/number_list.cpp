// Size suffixes and integer lists: only the 64-bit stages read these.
#include "decompressor/number.h"

u64 memparse(const char* ptr, char** retptr)
{
    char* end;
    u64 value = simple_strtoull(ptr, &end, 0);
    unsigned shift = 0;
    switch (*end | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    }
    if (shift) {
        value <<= shift;
        end++;
    }
    if (retptr)
        *retptr = end;
    return value;
}

int get_option(char** str, int* pint)
{
    if (!str || !*str || !**str)
        return 0;
    const char* cur = *str;
    bool negative = *cur == '-';
    if (negative)
        cur++;
    char* end;
    // Unsigned all the way: "-2147483648" negates to itself instead of
    // overflowing an int.
    u32 value = (u32)simple_strtoull(cur, &end, 0);
    if (negative)
        value = 0u - value;
    *str = end;
    if (pint)
        *pint = (int)value;
    if (end == cur)
        return 0;
    if (*end == ',') {
        *str = end + 1;
        return 2;
    }
    if (*end == '-')
        return 3;
    return 1;
}

namespace {

constexpr u64 INT_LIMIT = 0x7fffffffu;

// i + by, but never beyond cap (i itself never is).
u64 advance(u64 i, u64 by, u64 cap) { return by >= cap - i ? cap : i + by; }

}  // namespace

char* get_options(const char* str, int nints, int* ints)
{
    // The slot index runs in 64 bits and stops at the array's end: a range
    // such as "0-2147483647" is far wider than any int array, and its width
    // alone would carry a 32-bit index past INT_MAX.
    const bool counting = nints == 0;
    const u64 cap = counting ? INT_LIMIT + 1 : nints > 0 ? (u64)nints : 1;
    char* cur = const_cast<char*>(str);
    u64 i = 1;
    while (counting || i < cap) {
        int* pint = counting ? ints : ints + i;
        int res = get_option(&cur, pint);
        if (res == 0)
            break;
        if (res == 3) {
            const int a = *pint;
            cur++;
            const s64 b = simple_strtol(cur, nullptr, 0);
            if (b < a)
                break;
            const u64 width = (u64)b - (u64)(s64)a;  // exact: b >= a
            if (!counting) {
                const u64 room = cap - i;
                const u64 n = width < room ? width : room;
                for (u64 k = 0; k < n; k++)
                    pint[k] = (int)((u32)a + (u32)k);
            }
            i = advance(i, width, cap);
            continue;
        }
        i = advance(i, 1, cap);
        if (res == 1)
            break;
    }
    ints[0] = (int)(i - 1);
    return cur;
}
