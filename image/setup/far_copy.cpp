// The real-mode copies: FS takes the other segment for the one copy.
#include "image/setup/far_copy.h"

#include "image/setup/copy.h"

namespace {
void load_fs(u16 segment) { asm volatile("movw %w0, %%fs" : : "r"((u32)segment) : "memory"); }
}  // namespace

void far_copy_from(void* dest, u16 segment, u16 offset, u16 length)
{
    load_fs(segment);
    memcpy_fs_src(dest, (const void*)(uintptr_t)offset, length);
}

void far_copy_to(u16 segment, u16 offset, const void* src, u16 length)
{
    load_fs(segment);
    memcpy_fs_dst((void*)(uintptr_t)offset, src, length);
}
