#include "decompressor/string.h"

#if !defined(BOOT_FLAVOUR_REALMODE)
#include "decompressor/console.h"

namespace {

// Eight bytes per step, then the tail, in ascending order.  Segments of the
// kernel are tens of megabytes, so the word loop is what matters: a string
// move does it in one instruction per word (the direction flag is clear, as
// every entry leaves it), in the same order, so an overlap with the
// destination below the source reads each word before it is overwritten.
void copy_forward(u8* d, const u8* s, size_t count)
{
    size_t words = count / 8, tail = count % 8;
    asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(tail) : : "memory");
}

void copy_backward(u8* d, const u8* s, size_t count)
{
    while (count) {
        count--;
        d[count] = s[count];
    }
}

// The destination lies above the source and a forward copy would overwrite
// source bytes before reading them.
bool overlaps_from_above(const void* dest, const void* src, size_t count)
{
    uintptr_t d = (uintptr_t)dest, s = (uintptr_t)src;
    return d > s && d - s < count;
}

}  // namespace

void* memmove(void* dest, const void* src, size_t count)
{
    if (overlaps_from_above(dest, src, count))
        copy_backward((u8*)dest, (const u8*)src, count);
    else
        copy_forward((u8*)dest, (const u8*)src, count);
    return dest;
}

void* memcpy(void* dest, const void* src, size_t count)
{
    if (overlaps_from_above(dest, src, count)) {
        print_warning(MEMCPY_OVERLAP_WARNING);
        return memmove(dest, src, count);
    }
    copy_forward((u8*)dest, (const u8*)src, count);
    return dest;
}
#endif

void* memset(void* dest, int value, size_t count)
{
    boot_count n = (boot_count)count;
    u8 b = (u8)value;
    u8* d = (u8*)dest;
    // Four bytes per store first, then the 0 to 3 left over.
    u32 quad = b * 0x01010101u;
    boot_count quads = n / 4;
    for (boot_count i = 0; i < quads; i++) {
        __builtin_memcpy(d, &quad, 4);
        d += 4;
    }
    for (boot_count i = 0; i < n % 4; i++)
        d[i] = b;
    return dest;
}

int memcmp(const void* p, const void* q, size_t size)
{
    boot_count n = (boot_count)size;
    const u8* a = (const u8*)p;
    const u8* b = (const u8*)q;
    for (boot_count i = 0; i < n; i++)
        if (a[i] != b[i])
            return 1;
    return 0;
}

int bcmp(const void* p, const void* q, size_t size) { return memcmp(p, q, size); }

int strcmp(const char* cs, const char* ct)
{
    const u8* a = (const u8*)cs;
    const u8* b = (const u8*)ct;
    for (;; a++, b++) {
        if (*a != *b)
            return (int)*a - (int)*b;
        if (*a == 0)
            return 0;
    }
}

int strncmp(const char* cs, const char* ct, size_t count)
{
    const u8* a = (const u8*)cs;
    const u8* b = (const u8*)ct;
    for (; count; count--, a++, b++) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (*a == 0)
            break;
    }
    return 0;
}

size_t strlen(const char* s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

size_t strnlen(const char* s, size_t maxlen)
{
    size_t n = 0;
    while (n < maxlen && s[n])
        n++;
    return n;
}

char* strstr(const char* s1, const char* s2)
{
    size_t len2 = strlen(s2);
    if (len2 == 0)
        return (char*)s1;
    size_t len1 = strlen(s1);
    if (len2 > len1)
        return nullptr;
    for (size_t pos = 0; pos <= len1 - len2; pos++)
        if (memcmp(s1 + pos, s2, len2) == 0)
            return (char*)(s1 + pos);
    return nullptr;
}

char* strchr(const char* s, int c)
{
    char ch = (char)c;
    for (;; s++) {
        if (*s == ch)
            return (char*)s;
        if (*s == 0)
            return nullptr;
    }
}
