// AMD SEV guest state and set-up, as far as the boot road needs it.
#pragma once

#include "records/boot_params.h"

// 0 outside an encrypted guest, else the encryption bit that every
// page-table entry for encrypted memory carries.
extern u64 encryption_mask;
// The SEV status MSR as read by sev_guest_setup; 0 when no SEV guest.
extern u64 sev_status;
extern u16 ghcb_protocol_version;

constexpr u32 MSR_AMD64_SEV_STATUS = 0xc0010131;
constexpr u64 SEV_STATUS_SEV = 1u << 0;
constexpr u64 SEV_STATUS_SEV_ES = 1u << 1;
constexpr u64 SEV_STATUS_SNP = 1u << 2;

// The encryption-bit position when running as an active SEV guest, else 0.
// Assembly for the 32-bit entry: paging off, no memory but the stack, every
// register but EAX kept.
extern "C" u32 sev_cbit_position();

// Whether the processor offers SEV at all (CPUID 0x8000001f bit 1); on
// success *cbit_leaf_ebx holds EBX of that leaf.
bool sev_probe(u32* cbit_leaf_ebx);

// Detects an SEV guest and prepares the globals above; clears
// boot_params.cc_blob_address first.  bp may be null.
extern "C" void sev_guest_setup(boot_params* bp);
