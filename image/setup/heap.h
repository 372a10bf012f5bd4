// The setup's heap: from setup_end up to a limit the loader allows.
#pragma once

#include "records/types.h"

extern u16 setup_heap_next;
extern u16 setup_heap_end;

// Bytes kept below the stack pointer for the stack itself.
constexpr u32 SETUP_STACK_RESERVE = 0x400;

// The heap end for a loader that set its heap limit (heap_end_ptr is that
// limit minus 0x200): the limit, or the stack pointer minus the stack
// reserve when that is lower.  A stack pointer too small to leave the
// reserve, or a limit below the setup's own end, leaves the heap empty
// instead of wrapping past the stack.
u16 setup_heap_limit(u16 heap_end_ptr, u32 stack_pointer, u16 setup_end_offset);

// The setup's memory is one segment and its pointers are offsets in it.
// The host build stands a 64 KiB buffer in for that segment, so that heap
// offsets and the buffers handed to the BIOS mean the same there.
u16 setup_segment();
u16 setup_end_offset();
#if defined(BOOT_FLAVOUR_REALMODE)
// setup_end as an offset; the main sequence sets it first thing (the
// symbol comes from the setup's link script).
extern u16 setup_heap_start;
#endif
void* setup_pointer(u16 offset);
u16 setup_offset(const void* p);

// Free heap bytes (negative when the next allocation lies past the end).
inline int setup_heap_free() { return (int)setup_heap_end - (int)setup_heap_next; }
// Takes `size` bytes at the next even offset; the caller has checked that
// they fit.
void* setup_heap_take(u16 size);
// Moves the next allocation to an even offset and returns it.
void* setup_heap_align();
