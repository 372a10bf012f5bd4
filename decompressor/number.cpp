#include "decompressor/number.h"

#include "decompressor/number_digits.h"

u64 simple_strtoull(const char* cp, char** endp, unsigned int base)
{
    cp = number_skip_base_prefix(cp, &base);
    u64 value = 0;
    for (unsigned d; (d = number_digit_value(*cp)) < base; cp++)
        value = value * base + d;
    if (endp)
        *endp = const_cast<char*>(cp);
    return value;
}

boot_long simple_strtol(const char* cp, char** endp, unsigned int base)
{
    if (*cp == '-') {
        // Unsigned negation: the most negative value negates to itself
        // instead of overflowing.
        boot_ulong magnitude = (boot_ulong)simple_strtoull(cp + 1, endp, base);
        return (boot_long)(boot_ulong)(0 - magnitude);
    }
    return (boot_long)(boot_ulong)simple_strtoull(cp, endp, base);
}

int kstrtoull(const char* s, unsigned int base, u64* res)
{
    if (*s == '+')
        s++;
    s = number_skip_base_prefix(s, &base);

    u64 value = 0;
    bool overflow = false;
    unsigned digits = 0;
    for (unsigned d; (d = number_digit_value(*s)) < base; s++, digits++) {
        // Exact for every base: the step overflows when value * base + d
        // does not fit 64 bits.  The accumulation goes on either way.
        u64 scaled, next;
        if (__builtin_mul_overflow(value, (u64)base, &scaled) || __builtin_add_overflow(scaled, (u64)d, &next))
            overflow = true;
        value = value * base + d;
    }
    if (overflow)
        return NUMBER_ERANGE;
    if (digits == 0)
        return NUMBER_EINVAL;
    if (*s == '\n')
        s++;
    if (*s)
        return NUMBER_EINVAL;
    *res = value;
    return 0;
}

u32 parse_decimal(const char* s)
{
    u32 value = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        value = value * 10 + (u32)(*s - '0');
    return value;
}
