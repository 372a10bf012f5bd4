// The stub's own command-line options, kept in flags that the other stub
// steps and the placement code read.  The scan only ever sets flags.
#pragma once

#include "records/types.h"
#include "records/efi.h"

extern u32 opt_nokaslr;             // "nokaslr"
extern u32 opt_quiet;               // "quiet"
extern u8 opt_no5lvl;               // "no5lvl"
extern u8 opt_nosoftreserve;        // "efi=" carries "nosoftreserve"
extern u64 file_read_chunk_size;    // 1 MiB; all ones when "efi=" carries "nochunk"

constexpr u64 FILE_READ_CHUNK_DEFAULT = 0x100000;

// Scans the NUL-terminated command line at `cmdline` (0 = empty line).
efi_status_t efi_scan_options(u64 cmdline);

u32 nokaslr_requested();
u32 quiet_requested();
void nokaslr_set(u32 value);
// 1 unless "efi=nosoftreserve": memory marked special-purpose stays out of
// the allocators and is handed over as soft-reserved.
u32 soft_reserve_on();
