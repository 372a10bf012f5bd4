// The firmware's random-number generator (EFI_RNG_PROTOCOL).
#pragma once

#include "records/efi.h"
#include "records/types.h"
#include "uefi_stub/phys.h"

// The seed the kernel finds under KOVRA_EFI_RANDOM_SEED_GUID in the
// configuration table.
constexpr u32 RNG_SEED_SIZE = 64;
struct BOOT_PACKED kovra_efi_random_seed {
    u32 size;
    u8 bits[RNG_SEED_SIZE];
};
static_assert(sizeof(kovra_efi_random_seed) == 68);
static_assert(offsetof(kovra_efi_random_seed, bits) == 4);

constexpr efi_guid_t KOVRA_EFI_RANDOM_SEED_GUID =
    efi_guid(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);

// Fills `out` with `size` bytes from the firmware's default algorithm.
// Without the protocol `out` is left as it was and LocateProtocol's status
// comes back; otherwise GetRNG's.  The system table is not used.
efi_status_t efi_rng_read(u64 system_table, u64 size, void* out);
