/* Forced into every file of the freestanding zlib build: zlib's copy and
 * zero helpers become the image's own memcpy and memset. */
#ifndef ZLIB_FREESTANDING_H
#define ZLIB_FREESTANDING_H
#include <stddef.h>
void* memcpy(void* dest, const void* src, size_t count);
void* memset(void* dest, int value, size_t count);
int memcmp(const void* p, const void* q, size_t size);
#endif
