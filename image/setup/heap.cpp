/*
 * Hands out memory in the setup's one segment by moving setup_heap_next up toward setup_heap_end,
 * which setup_heap_limit works out; every allocation starts at an even offset, through
 * setup_heap_align.
 */
#include "image/setup/heap.h"

u16 setup_heap_next;
u16 setup_heap_end;

u16 setup_heap_limit(u16 heap_end_ptr, u32 stack_pointer, u16 setup_end_offset)
{
    u32 heap = (u32)heap_end_ptr + 0x200;
    u32 stack = stack_pointer > SETUP_STACK_RESERVE ? stack_pointer - SETUP_STACK_RESERVE : 0;
    // Example: heap_end_ptr 0x9e00 and stack pointer 0xa000 give heap 0xa000 and stack 0x9c00, so
    // the end is 0x9c00.
    u32 end = heap <= stack ? heap : stack;
    if (end < setup_end_offset)
        end = setup_end_offset;
    return (u16)end;
}

void* setup_heap_align()
{
    setup_heap_next = (u16)((setup_heap_next + 1) & ~1);
    return setup_pointer(setup_heap_next);
}

void* setup_heap_take(u16 size)
{
    void* p = setup_heap_align();
    setup_heap_next = (u16)(setup_heap_next + size);
    return p;
}

#if defined(BOOT_FLAVOUR_REALMODE)
u16 setup_heap_start;

u16 setup_segment()
{
    u16 ds;
    asm("movw %%ds, %0" : "=rm"(ds));
    return ds;
}
u16 setup_end_offset() { return setup_heap_start; }
void* setup_pointer(u16 offset) { return (void*)(uintptr_t)offset; }
u16 setup_offset(const void* p) { return (u16)(uintptr_t)p; }
#endif
