// The confidential-computing blob the firmware hands an SNP guest, and the
// firmware's CPUID table it points to.
#pragma once

#include <stddef.h>

#include "records/boot_params.h"

struct BOOT_PACKED cc_blob_sev_info {
    u32 magic;
    u16 version;
    u16 reserved;
    u64 secrets_phys;
    u32 secrets_len;
    u32 rsvd1;
    u64 cpuid_phys;
    u32 cpuid_len;
    u32 rsvd2;
};
static_assert(sizeof(cc_blob_sev_info) == 40);
static_assert(offsetof(cc_blob_sev_info, cpuid_phys) == 0x18);
static_assert(offsetof(cc_blob_sev_info, cpuid_len) == 0x20);

constexpr u32 CC_BLOB_MAGIC = 0x45444d41;  // "AMDE"

struct BOOT_PACKED snp_cpuid_fn {
    u32 eax_in;
    u32 ecx_in;
    u64 xcr0_in;
    u64 xss_in;
    u32 eax, ebx, ecx, edx;
    u64 __reserved;
};
static_assert(sizeof(snp_cpuid_fn) == 48);
static_assert(offsetof(snp_cpuid_fn, xss_in) == 0x10);
static_assert(offsetof(snp_cpuid_fn, eax) == 0x18);

constexpr u32 SNP_CPUID_COUNT_MAX = 64;

struct BOOT_PACKED snp_cpuid_table {
    u32 count;
    u32 __reserved1;
    u64 __reserved2;
    snp_cpuid_fn fn[SNP_CPUID_COUNT_MAX];
};
static_assert(sizeof(snp_cpuid_table) == 3088);
static_assert(offsetof(snp_cpuid_table, fn) == 0x10);

// The image's own copy of the table (count 0: none installed) and the
// highest leaf of each range it covers.
extern snp_cpuid_table firmware_cpuid_table;
extern u32 table_std_leaf_max, table_hyp_leaf_max, table_ext_leaf_max;

// The blob's address, from the firmware's configuration table before a
// SETUP_DATA_CC_BLOB record; 0 when none is announced.  A blob with a wrong
// magic ends the boot.
u64 cc_blob_lookup(const boot_params* bp);
// Copies the blob's CPUID table into the image; an unusable one ends the
// boot.
void cpuid_table_install(u64 blob);
