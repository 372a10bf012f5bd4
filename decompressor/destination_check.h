// The last word on where the kernel proper goes, after placement chose it.
#pragma once

#include "records/types.h"

// The highest address the decompressor's own memory may have: the kernel
// proper's early page tables cannot reach beyond it.
constexpr u64 DESTINATION_MAX_ADDRESS = 0x3fffffffffffull;
// The kernel lives in a 1 GiB mapping area; its virtual placement is an
// offset inside it.
constexpr u64 KERNEL_MAPPING_AREA_SIZE = 0x40000000;

// Checks, in this order: the output address and the virtual address are
// 2 MiB-aligned, the decompressor's heap (near the top of the window) lies
// no higher than DESTINATION_MAX_ADDRESS, and the kernel fits the mapping
// area.  Returns the message of the first check that fails, or null.
const char* destination_check(u64 output, u64 virt_addr, u64 heap_addr, u64 needed_size);
