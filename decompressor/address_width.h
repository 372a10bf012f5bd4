// How far the processor can address physical memory.  Nothing can exist at
// or above the limit, and a page-table entry naming such an address faults
// with a reserved-bit error however often it is "mapped", so outside input
// that points there is refused or skipped before anything touches it.
#pragma once

#include "records/types.h"

// 2^width, the width from CPUID leaf 0x80000008 (EAX bits 0-7) when it lies
// in 32 to 52 bits; the page tables' own 52 bits where the leaf is missing or
// gives a width outside that.
u64 physical_address_limit();

// What follows "<what> at 0x<address>" when outside input lies there.
constexpr char BEYOND_ADDRESS_WIDTH_TEXT[] = " lies beyond the processor's physical address width\n";

// Stops the boot over outside input at `address` that lies at or beyond the
// limit: "<what> at 0x... lies beyond the processor's physical address
// width", then the fatal stop, on whatever console is up.
[[noreturn]] void beyond_address_width_stop(const char* what, u64 address);
