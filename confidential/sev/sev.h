// AMD SEV guest state and set-up, as far as the boot road needs it.
#pragma once

#include "records/boot_params.h"

// 0 outside an encrypted guest, else the encryption bit that every
// page-table entry for encrypted memory carries.
extern u64 encryption_mask;
// The SEV status MSR as read by sev_guest_setup; 0 when no SEV guest.
extern u64 sev_status;
extern u16 ghcb_protocol_version;

constexpr u32 SEV_STATUS_MSR = 0xc0010131;
constexpr u64 SEV_STATUS_SEV = 1u << 0;
constexpr u64 SEV_STATUS_SEV_ES = 1u << 1;
constexpr u64 SEV_STATUS_SNP = 1u << 2;

// The encryption-bit position when running as an active SEV guest, else 0.
// An active guest whose position lies outside 32..51, which no page table
// could carry, halts for ever here: building the first map without the bit
// would be worse.  Assembly for the 32-bit entry: paging off, no memory but
// the stack, every register but EAX kept.
extern "C" u32 sev_cbit_position();
constexpr bool sev_cbit_position_usable(u32 cbit) { return cbit >= 32 && cbit <= 51; }

// Whether the processor offers SEV at all (CPUID 0x8000001f bit 1); on
// success *cbit_leaf_ebx holds EBX of that leaf.
bool sev_probe(u32* cbit_leaf_ebx);

// Detects an SEV guest and prepares the globals above; clears
// boot_params.cc_blob_address first.  bp may be null.
extern "C" void sev_guest_setup(boot_params* bp);
// The blob step of the set-up: false when bp is null or no blob is
// announced; else the CPUID table is installed and the blob's address
// stored in bp.
bool snp_setup_from_boot_params(boot_params* bp);

// What the page tables, the boot IDT and the paging-depth switch ask of the
// guest support.
struct pt_regs;

// The page at `page` becomes shared with (or private to) the hypervisor
// under SEV-SNP; nothing otherwise.
void snp_page_make_shared(u64 page);
void snp_page_make_private(u64 page);
// Adds the SNP mappings to the tables being built and checks the C-bit.
void sev_prepare_page_tables(u64 top_table);
// Returns top_table when the new tables map the image's data as the
// current ones do (or no encryption is in use); never returns otherwise.
u64 cbit_mapping_check(u64 top_table);
// Returns when the guest may go on.
void snp_refuse_unsupported();
// True when the 4 KiB page holding `address` is the GHCB page.
bool is_ghcb_page(u64 address);
// Encrypts and unmaps the GHCB page again, if there is one.
void ghcb_teardown();

// #VC handlers, entered from the boot IDT's stubs.
extern "C" void do_vc_no_ghcb(pt_regs* regs, u64 exit_code);
extern "C" void vc_main_handler(pt_regs* regs, u64 exit_code);

// The firmware path's check before it goes on: the SEV status MSR, 0 when
// the processor offers no SEV; and, under SNP, the status bits of features
// this image cannot serve (0 = none).
u64 sev_status_read();
u64 snp_unsupported_status_bits(u64 status);
