// The firmware's random-number generator (EFI_RNG_PROTOCOL).
#pragma once

#include "records/types.h"
#include "uefi_stub/efi.h"

// Fills `out` with `size` bytes from the firmware's default algorithm.
// Without the protocol `out` is left as it was and LocateProtocol's status
// comes back; otherwise GetRNG's.  The system table is not used.
efi_status_t efi_rng_read(u64 system_table, u64 size, void* out);
