// Digit and base-prefix rules shared by the number parsers.
#pragma once

#include "records/types.h"

// Any byte that is no hexadecimal digit: not below any base, whatever the
// caller passes (bases above 255 included), so it always ends the number.
constexpr unsigned NUMBER_NOT_A_DIGIT = ~0u;

// The value of a hexadecimal digit, or NUMBER_NOT_A_DIGIT.
inline unsigned number_digit_value(char ch)
{
    u8 c = (u8)ch;
    if ((u8)(c - '0') <= 9)
        return c - '0';
    if ((u8)((c & ~0x20) - 'A') <= 5)
        return (c & ~0x20) - 'A' + 10;
    return NUMBER_NOT_A_DIGIT;
}

inline bool number_is_hex_prefix(const char* s) { return s[0] == '0' && (s[1] | 0x20) == 'x'; }

// Base 0 becomes 16 for "0x" followed by a hex digit (the prefix is
// skipped), 8 for a leading "0" (which stays, as the first digit), else 10.
// Base 16 skips a "0x" whether or not a digit follows.
inline const char* number_skip_base_prefix(const char* s, unsigned* base)
{
    if (*base == 0) {
        if (number_is_hex_prefix(s) && number_digit_value(s[2]) < 16) {
            *base = 16;
            return s + 2;
        }
        *base = s[0] == '0' ? 8 : 10;
        return s;
    }
    if (*base == 16 && number_is_hex_prefix(s))
        return s + 2;
    return s;
}
