/* Forced into every file of the benchmark's zlib build: zlib copies and
 * clears through the image's own routines, as it does in the image (here
 * under their host-test names). */
#ifndef ZLIB_BENCH_ROUTINES_H
#define ZLIB_BENCH_ROUTINES_H
#include <stddef.h>
void* boot_memcpy(void* dest, const void* src, size_t count);
void* boot_memset(void* dest, int value, size_t count);
int boot_memcmp(const void* p, const void* q, size_t size);
#define memcpy boot_memcpy
#define memset boot_memset
#define memcmp boot_memcmp
#endif
