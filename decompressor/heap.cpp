#include "decompressor/heap.h"

// Placed by the image's link layout after the stack and boot_params_temp.
__attribute__((section(".bss.decompressor_heap"), aligned(16))) u8 decompressor_heap[DECOMPRESSOR_HEAP_SIZE];
u64 heap_start;
u64 heap_limit;
u64 heap_next;
s32 heap_live_count;

void heap_setup()
{
    heap_start = (u64)(uintptr_t)decompressor_heap;
    heap_limit = heap_start + DECOMPRESSOR_HEAP_SIZE;
}

void* heap_alloc(int size)
{
    // A negative size would move the cursor backwards over live blocks.
    if (size < 0)
        return nullptr;
    u64 p = heap_next ? heap_next : heap_start;
    p = (p + 7) & ~(u64)7;
    heap_next = p + (u64)size;
    if (heap_limit != 0 && p + (u64)size >= heap_limit)
        return nullptr;
    heap_live_count++;
    return (void*)(uintptr_t)p;
}

void heap_free(void* /*block*/)
{
    heap_live_count--;
    if (heap_live_count == 0)
        heap_next = heap_start;
}
