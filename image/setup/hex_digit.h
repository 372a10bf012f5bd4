// The hexadecimal-digit test of the setup's number parsing.
#pragma once

// Both cases of A to F count.
constexpr int is_hex_digit(int c)
{
    return (unsigned)(c - '0') <= 9 || (unsigned)((c & ~0x20) - 'A') <= 5;
}
