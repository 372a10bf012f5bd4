// What the payload looks like: one gzip member holding the kernel's ELF64
// file followed by its relocation table.  Shared by the build tool that
// writes it and the unpacker that reads it.
#pragma once

#include "records/types.h"

// Physical address the kernel is linked for; the unpacker subtracts it from
// every segment address and from the entry point.
constexpr u64 KERNEL_PHYS_START = 0x1000000;
// Virtual address the kernel is linked for.  Relocation entries hold the
// low 32 bits of a field's link address; sign-extended and moved by this
// constant they give the field's offset in the kernel.
constexpr u64 KERNEL_VIRT_LINK_BASE = 0xffffffff81000000;
constexpr u64 KERNEL_RELOC_ENTRY_BIAS = 0x7f000000;  // = -KERNEL_VIRT_LINK_BASE mod 2^32
static_assert((u32)(KERNEL_VIRT_LINK_BASE + KERNEL_RELOC_ENTRY_BIAS) == 0);

// Loadable segments and the placement of the kernel move in 2 MiB steps.
constexpr u64 KERNEL_SEGMENT_ALIGN = 0x200000;

// gzip member header (RFC 1952) as the build writes it.
constexpr u8 GZIP_ID1 = 0x1f, GZIP_ID2 = 0x8b, GZIP_CM_DEFLATE = 8;
constexpr u8 GZIP_FLG_FNAME = 0x08;
constexpr u8 GZIP_XFL_MAX_COMPRESSION = 2, GZIP_OS_UNIX = 3;
constexpr u32 GZIP_HEADER_SIZE = 10;

// The ELF fields the unpacker reads.
constexpr u32 ELF_HEADER_SIZE = 64;
constexpr u32 ELF_PHDR_SIZE = 56;
constexpr u32 ELF_PT_LOAD = 1;

struct BOOT_PACKED elf64_header {
    u8 e_ident[16];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u64 e_entry;
    u64 e_phoff;
    u64 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
};
static_assert(sizeof(elf64_header) == ELF_HEADER_SIZE);
static_assert(__builtin_offsetof(elf64_header, e_entry) == 0x18);
static_assert(__builtin_offsetof(elf64_header, e_phoff) == 0x20);
static_assert(__builtin_offsetof(elf64_header, e_phnum) == 0x38);

struct BOOT_PACKED elf64_phdr {
    u32 p_type;
    u32 p_flags;
    u64 p_offset;
    u64 p_vaddr;
    u64 p_paddr;
    u64 p_filesz;
    u64 p_memsz;
    u64 p_align;
};
static_assert(sizeof(elf64_phdr) == ELF_PHDR_SIZE);
static_assert(__builtin_offsetof(elf64_phdr, p_offset) == 0x08);
static_assert(__builtin_offsetof(elf64_phdr, p_paddr) == 0x18);
static_assert(__builtin_offsetof(elf64_phdr, p_filesz) == 0x20);
static_assert(__builtin_offsetof(elf64_phdr, p_align) == 0x30);

// Memory the kernel needs from the output address: the larger of what
// inflate writes and what the running kernel occupies, in 2 MiB steps.
constexpr u64 kernel_needed_size(u64 unpacked_size, u64 mem_size)
{
    u64 larger = unpacked_size > mem_size ? unpacked_size : mem_size;
    return (larger + KERNEL_SEGMENT_ALIGN - 1) & ~(KERNEL_SEGMENT_ALIGN - 1);
}

// How far above the output the compressed payload must start so that
// in-place inflate, writing upward, never overtakes what it still has to
// read: the growth plus one byte in 256 plus 64 KiB, in whole pages.
constexpr u64 payload_extraction_margin(u64 unpacked_size, u64 compressed_size)
{
    u64 m = unpacked_size + (unpacked_size >> 8) + 65536;
    m = m > compressed_size ? m - compressed_size : 0;
    return (m + 4095) & ~(u64)4095;
}
