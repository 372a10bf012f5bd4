// The real-mode setup's formatted output: a small printf for 32-bit
// integers (bases 8, 10, 16), characters and strings.  Every argument is a
// 32-bit word, taken in order; there is no floating point.
#pragma once

#include "records/types.h"

#if defined(BOOT_FLAVOUR_HOST)
// Host tests link the C library too: its declarations come first, then ours
// take other link names so that both exist side by side.
#include <stdio.h>
#define printf setup_printf
#define sprintf setup_sprintf
#define vsprintf setup_vsprintf
#define puts setup_puts
#endif

// Flags of one directive, passed from vsprintf to format_number.
constexpr u32 FORMAT_ZEROPAD = 0x01;  // pad with '0' (not with FORMAT_LEFT)
constexpr u32 FORMAT_SIGN = 0x02;     // the value is signed
constexpr u32 FORMAT_PLUS = 0x04;     // '+' before a non-negative value
constexpr u32 FORMAT_SPACE = 0x08;    // ' ' before a non-negative value
constexpr u32 FORMAT_LEFT = 0x10;     // left-justify in the field
constexpr u32 FORMAT_SMALL = 0x20;    // the ASCII case bit: lower-case hex letters
constexpr u32 FORMAT_SPECIAL = 0x40;  // "0" before octal, "0X" ("0x") before hex

// The digit characters, without a terminator.
extern const char number_digits[16];

// Writes value in base (8, 10 or 16) with the field width and precision
// (-1: none) and flags; returns the position behind the last byte written.
// No terminator is added.
char* format_number(char* out, u32 value, int base, int width, int precision, u32 flags);

// Formats into buffer and adds a NUL; returns the count without the NUL.
// The caller's buffer must hold the whole result.
int vsprintf(char* buffer, const char* format, __builtin_va_list args);
int sprintf(char* buffer, const char* format, ...);

// Formats to the console through puts; returns the count formatted.  The
// text goes out in small pieces as it is made, so any length is printed
// without a buffer for the whole message on the (possibly 1 KiB) stack.
int printf(const char* format, ...);

// The setup's console: every byte up to the NUL, to the screen and, when an
// early serial console is set up, to the serial port.
void puts(const char* s);
