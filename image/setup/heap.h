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
