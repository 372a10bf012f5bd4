// The command-line options that limit where the kernel may go: "memmap",
// "mem", "hugepagesz"/"hugepages", and the end marker "--".
#pragma once

#include "records/types.h"

#define KASLR_TMP_CMDLINE_MESSAGE "Failed to allocate space for tmp_cmdline"
#define KASLR_ONLY_DASHES_MESSAGE "Only '--' specified in cmdline"
#define KASLR_REPEATED_GB_PAGES_MESSAGE "Repeatedly set hugeTLB page size of 1G!\n"

// The heap copy of the command line that the scan cuts up.
extern char* tmp_cmdline;
// This scan's own bump allocator over the decompressor heap.
extern u64 kaslr_heap_next;
extern u32 kaslr_heap_live_count;

// The longest command line the scan copies: its size with the NUL must be a
// positive 32-bit heap request.
constexpr u64 KASLR_CMDLINE_MAX = 0x7fffffff;

// Fills the memmap ranges of the avoid list and the memory options of
// kaslr_state.h from the len bytes of the command line.  Stops the machine
// when the heap cannot hold a copy of the line.
void kaslr_scan_memory_options(const char* cmdline, u64 len);
