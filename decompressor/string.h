// The image's own byte and string routines: nothing links against a C
// library.  The real-mode setup builds the same file with 16-bit counts
// (see boot_count below).
#pragma once

#include "records/types.h"

#if defined(BOOT_FLAVOUR_HOST)
// Host tests link the C library too.  Its declarations come first, then our
// routines take other link names so that both exist side by side and every
// call written as memcpy() in subsystem code reaches ours.
#include <string.h>
#define memcpy boot_memcpy
#define memmove boot_memmove
#define memset boot_memset
#define memcmp boot_memcmp
#define bcmp boot_bcmp
#define strcmp boot_strcmp
#define strncmp boot_strncmp
#define strlen boot_strlen
#define strnlen boot_strnlen
#define strstr boot_strstr
#define strchr boot_strchr
#endif

// The real-mode setup reaches one 64 KiB segment: its counts and offsets are
// 16 bits wide, so a call there handles at most 65535 bytes.
#if defined(BOOT_FLAVOUR_REALMODE)
typedef u16 boot_count;
#else
typedef size_t boot_count;
#endif

extern "C" {
#if !defined(BOOT_FLAVOUR_REALMODE)
// The setup has its own copy routine; only the 64-bit stages carry these.
void* memcpy(void* dest, const void* src, size_t count);
void* memmove(void* dest, const void* src, size_t count);
#endif
void* memset(void* dest, int value, size_t count);
// 0 when equal, 1 when any byte differs: the result carries no order.
int memcmp(const void* p, const void* q, size_t size);
int bcmp(const void* p, const void* q, size_t size);
int strcmp(const char* cs, const char* ct);
int strncmp(const char* cs, const char* ct, size_t count);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t maxlen);
char* strstr(const char* s1, const char* s2);
char* strchr(const char* s, int c);
}

// Text of the warning memcpy prints before it copies an overlap backwards.
#define MEMCPY_OVERLAP_WARNING "Avoiding potentially unsafe overlapping memcpy()!"
