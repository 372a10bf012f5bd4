// The decompressor's identity map: set up once after relocation, then
// extended one 2 MiB page at a time from the page-fault handler.
#pragma once

#include "records/boot_params.h"
#include "records/types.h"

struct pt_regs;

// The image's 18 page-table pages follow its bss: pages 0-5 hold the 32-bit
// entry's tables, page 17 the top-level table of a paging-depth switch.
constexpr unsigned PAGE_TABLE_AREA_PAGES = 18;
constexpr u64 PAGE_TABLE_AREA_SIZE = PAGE_TABLE_AREA_PAGES * 0x1000ull;
constexpr unsigned ENTRY_TABLE_PAGES = 6;

// CR3 without PCID, cache-control and other non-address bits.
constexpr u64 CR3_ADDR_MASK = 0x000ffffffffff000ull;

// Run-time address of the image's first byte (_head): the origin of the
// instruction address in fault reports.
extern u64 image_head_address;

// Builds the copy's identity map and loads it.  `head` is the run-time
// address of _head, `page_table_area` that of the 18 table pages at the end
// of the image.  The relocated copy calls it once, after idt_load_main.
void ident_maps_setup_at(boot_params* bp, u64 head, u64 page_table_area);
// The same with the running part's own _head and table pages; defined in
// the part's link, which alone knows where they lie.
extern "C" void ident_maps_setup(boot_params* bp);

// Maps [start, end), rounded out to 2 MiB pages, into top_level_table, or
// stops the machine.  A range that wraps or runs past what an identity map
// can express ends there; touching memory beyond it faults and is reported.
void ident_map_add(u64 start, u64 end);

// The command-line address as the block will hold it once the extraction
// driver has scrubbed it.  A set sentinel means the loader copied the image's
// first sector without clearing what it does not know, so the upper half of
// the address is stale; the scrub clears it, and the code that reads the
// line before the scrub must not follow it either.
u64 command_line_address_as_scrubbed(const boot_params* bp);

// The processor's physical address limit (physical_address_limit), taken
// by the 64-bit entry before the copy, while CPUID is still answered without
// a GHCB: under SEV-ES a CPUID in the set-up would set the GHCB page up, and
// split its mapping, in the middle of building the tables.  0 until taken.
extern u64 address_limit_at_entry;
extern "C" void address_limit_record();
// What the processor and an identity map can both reach: the lower of that
// limit (once taken) and identity_map_limit().
u64 address_reach();

// The first address an identity map cannot hold: above it the address
// would run into the encryption bit or past the entry's address bits.
u64 identity_map_limit();

extern "C" void page_fault_handle(pt_regs* regs, u64 error_code);

[[noreturn]] void fault_report_halt(const char* message, u64 error_code, u64 fault_address, u64 ip);
