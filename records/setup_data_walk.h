// The one walker over the setup_data list.  The list comes from the loader
// (and from firmware on the UEFI path), so it is outside input: the walk
// ends on a cycle, on a record that cannot be real, and after a fixed number
// of records, and never hands a caller a record it could not read whole.
#pragma once

#include "records/boot_params.h"

// Far more records than any loader or our own UEFI stub produces.
constexpr u32 SETUP_DATA_MAX_RECORDS = 256;
// Larger than the largest record anyone writes (PCI option ROMs are at most
// 16 MiB); a longer `len` is a corrupt record.
constexpr u32 SETUP_DATA_MAX_LEN = 64u << 20;

enum class setup_data_walk_end : u8 {
    end_of_list,  // reached next == 0 (or the list was empty)
    stopped,      // the visitor asked to stop
    cycle,        // a record's next led back into the list
    bad_record,   // a record with an impossible length, or memory that is not there
    too_many,     // more than SETUP_DATA_MAX_RECORDS records
    out_of_reach, // a record that does not end below the caller's address limit
};

// Called once per record, in list order; returns false to stop the walk.
typedef bool (*setup_data_visitor)(void* ctx, u64 addr, const setup_data* record);

// A record that does not lie wholly below `address_limit` is not touched:
// the walk ends there (the image passes the processor's physical address
// limit, since reading beyond it faults however the page tables look).
setup_data_walk_end setup_data_walk(u64 head, setup_data_visitor visit, void* ctx, u64 address_limit = ~(u64)0);

// The last record of the list at `head` (0 when the list is empty).  False
// when the list cannot be walked to its end: a caller must not link
// anything to a list it could not follow.  No address limit: the UEFI stub,
// its one user, links records only after efi_main has found every record of
// the loader's list within the processor's reach, and adds only firmware
// memory to it.
bool setup_data_find_last(u64 head, u64* last);
