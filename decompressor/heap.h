// The decompressor's only allocator: a 64 KiB bump heap.  Allocation moves a
// cursor; release only counts, and the cursor goes back to the start once
// every allocation has been released.
#pragma once

#include "records/types.h"

constexpr u32 DECOMPRESSOR_HEAP_SIZE = 0x10000;

extern u8 decompressor_heap[DECOMPRESSOR_HEAP_SIZE];
extern u64 heap_start;      // first byte; 0 until set up
extern u64 heap_limit;      // first byte past the heap; 0 = no bound
extern u64 heap_next;       // next free byte; 0 until the first allocation
extern s32 heap_live_count; // allocations not yet released

// Points the heap at decompressor_heap.
void heap_setup();

// A block of at least `size` bytes, 8-byte aligned, or null when the heap
// cannot hold it.  A failed request leaves the cursor past the limit, so
// later requests fail too until every live block has been released.
void* heap_alloc(int size);
void heap_free(void* block);
