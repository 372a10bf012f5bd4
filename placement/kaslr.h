// Load-address randomisation on the boot-protocol path: a random physical
// output address among usable RAM that keeps clear of everything still
// needed, and a random virtual offset inside the kernel mapping area.
#pragma once

#include "records/types.h"

#define KASLR_NOKASLR_MESSAGE "KASLR disabled: 'nokaslr' on cmdline."
#define KASLR_NO_REGION_MESSAGE "Physical KASLR disabled: no suitable memory region!"
#define KASLR_SETUP_DATA_MESSAGE "Physical KASLR disabled: setup_data list cannot be followed to its end!"

// input: run-time address of the compressed payload; *output: the physical
// output address (in and out); output_size: the kernel's memory size;
// *virt_addr: the virtual address (in and out, 0x1000000 on entry).
void kaslr_choose_location(u64 input, u64* output, u64 output_size, u64* virt_addr);

// The virtual address for a kernel of output_size bytes from one random
// value: 2 MiB-aligned, in [16 MiB, 1 GiB - output_size]; 16 MiB when the
// kernel does not fit the window at all.
u64 kaslr_virtual_address(u64 output_size, u64 random);
