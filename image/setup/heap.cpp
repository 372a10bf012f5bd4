#include "image/setup/heap.h"

u16 setup_heap_next;
u16 setup_heap_end;

u16 setup_heap_limit(u16 heap_end_ptr, u32 stack_pointer, u16 setup_end_offset)
{
    u32 heap = (u32)heap_end_ptr + 0x200;
    u32 stack = stack_pointer > SETUP_STACK_RESERVE ? stack_pointer - SETUP_STACK_RESERVE : 0;
    u32 end = heap <= stack ? heap : stack;
    if (end < setup_end_offset)
        end = setup_end_offset;
    return (u16)end;
}
