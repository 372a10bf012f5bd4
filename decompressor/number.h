// Text to numbers: base prefixes, power-of-two size suffixes, integer lists.
// Nothing here skips white space, keeps state or prints.  The real-mode
// setup carries the first four routines only, with a 32-bit simple_strtol.
#pragma once

#include "records/types.h"

// The signed result of simple_strtol: 64 bits in the 64-bit stages, 32 in
// the real-mode setup, which negates and keeps only the low 32 bits.
#if defined(BOOT_FLAVOUR_REALMODE)
typedef s32 boot_long;
typedef u32 boot_ulong;
#else
typedef s64 boot_long;
typedef u64 boot_ulong;
#endif

// errno values that kstrtoull reports.
enum : int {
    NUMBER_EINVAL = -22,
    NUMBER_ERANGE = -34,
};

// Base 0 picks 16 for "0x" + hex digit, 8 for a leading "0", else 10; base 16
// skips a leading "0x" even without a digit after it.  Wraps modulo 2^64.
// *endp (when endp is not null) gets the first byte that is no digit.
u64 simple_strtoull(const char* cp, char** endp, unsigned int base);
// A leading "-" negates the rest; there is no "+".
boot_long simple_strtol(const char* cp, char** endp, unsigned int base);
// The whole text must be the number, with one optional "+" before it and one
// optional line feed after it.  0 with *res set, NUMBER_EINVAL or
// NUMBER_ERANGE (which wins when both apply); *res only changes on success.
int kstrtoull(const char* s, unsigned int base, u64* res);
// Leading decimal digits, modulo 2^32; 0 when there are none.
u32 parse_decimal(const char* s);

#if !defined(BOOT_FLAVOUR_REALMODE)
// A number with an optional K, M, G, T, P or E suffix (either case), which
// shifts it left by 10 to 60 bits.
u64 memparse(const char* ptr, char** retptr);

// Reads one integer of a comma-separated list at *str and moves *str on.
// 0: no number (or null/empty text); 1: last number; 2: a comma followed,
// *str is past it; 3: a range "a-b" follows, *str is on the "-".
int get_option(char** str, int* pint);
// Reads a list such as "1-3,7" into ints[1 .. nints-1] and sets ints[0] to
// the count; nints 0 only counts (every number lands in ints[0]).  The count
// never exceeds nints - 1 (or INT_MAX when only counting).  Returns the
// first byte not used.
char* get_options(const char* str, int nints, int* ints);
#endif
