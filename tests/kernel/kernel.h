// Shared by the test kernel's two halves: the position-independent early
// part and the main part that runs at its virtual address.
#pragma once

#include "records/types.h"

// Symbols of the link; hidden so the early part reaches them RIP-relative.
#define KERNEL_SYMBOL extern "C" __attribute__((visibility("hidden")))
KERNEL_SYMBOL u8 _text[];
KERNEL_SYMBOL u8 _end[];

inline u8* kernel_start_address() { return _text; }
inline u8* kernel_end_address() { return _end; }

inline bool kernel_la57_enabled()
{
    u64 cr4;
    asm volatile("mov %%cr4, %0" : "=r"(cr4));
    return (cr4 >> 12) & 1;
}

// Exit status the kernel writes to isa-debug-exit.
constexpr u8 KERNEL_EXIT_OK = 0x10;
constexpr u8 KERNEL_EXIT_FAILED = 0x11;

// One SHA-256 PCR read from the TPM at the fixed CRB address; false when no
// TPM answers as expected.
bool tpm_crb_pcr_read_sha256(unsigned pcr, u8 digest[32]);

// CR3 as the loader or stub handed over, saved by the entry before the
// kernel loads its own tables.
extern "C" u64 kernel_entry_cr3;
