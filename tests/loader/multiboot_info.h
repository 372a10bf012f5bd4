// What QEMU's multiboot loader hands the test loader.
#pragma once

#include "records/types.h"

struct BOOT_PACKED multiboot_info_block {
    u32 flags;
    u32 mem_lower;
    u32 mem_upper;
    u32 boot_device;
    u32 cmdline;
    u32 mods_count;
    u32 mods_addr;
    u32 syms[4];
    u32 mmap_length;
    u32 mmap_addr;
};
static_assert(sizeof(multiboot_info_block) == 52);

enum : u32 {
    MULTIBOOT_INFO_CMDLINE = 1u << 2,
    MULTIBOOT_INFO_MODS = 1u << 3,
    MULTIBOOT_INFO_MMAP = 1u << 6,
};

struct BOOT_PACKED multiboot_module {
    u32 mod_start;
    u32 mod_end;
    u32 string;
    u32 reserved;
};

// One memory-map entry; `size` counts the bytes after itself.
struct BOOT_PACKED multiboot_mmap_entry {
    u32 size;
    u64 base_addr;
    u64 length;
    u32 type;
};

constexpr u32 MULTIBOOT_BOOTLOADER_MAGIC = 0x2badb002;
