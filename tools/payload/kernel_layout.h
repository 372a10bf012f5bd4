// Turns a linked kernel (its loadable segments and relocations) into the
// unpacked payload: an ELF file whose segments carry their bss as zero bytes,
// followed by the relocation table.  Pure functions, so the checks can be
// tested on hand-made kernels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "decompressor/destination_check.h"
#include "decompressor/payload_format.h"

// The most memory the kernel may occupy: it runs inside a 1 GiB mapping
// area, at 16 MiB or above.
constexpr u64 KERNEL_MAX_MEMORY = KERNEL_MAPPING_AREA_SIZE - KERNEL_PHYS_START;

struct kernel_segment {
    u64 vaddr, paddr;
    u64 memsz;
    u64 align;
    u32 flags;
    std::vector<u8> bytes;  // the file-backed part; memsz - size() bytes of bss follow
};

// The x86-64 relocation types a kernel linked with its relocations kept
// may carry.
enum : u32 {
    RELOC_NONE = 0,
    RELOC_64 = 1,
    RELOC_PC32 = 2,
    RELOC_PLT32 = 4,
    RELOC_32 = 10,
    RELOC_32S = 11,
    RELOC_PC64 = 24,
};

struct kernel_relocation {
    u32 type;
    u64 field;             // link-time virtual address of the field
    bool target_absolute;  // the symbol does not move with the kernel
    bool target_defined;
};

struct kernel_input {
    u64 entry;  // physical
    std::vector<kernel_segment> segments;  // PT_LOAD, in header order
    std::vector<kernel_relocation> relocations;
    u64 virt_base = KERNEL_VIRT_LINK_BASE;
};

struct reloc_lists {
    std::vector<u32> abs64, inverse32, abs32;
};

struct unpacked_payload {
    std::vector<u8> bytes;     // ELF file + reloc_table
    u64 elf_size = 0;          // where reloc_table starts
    u64 mem_size = 0;          // kernel_mem_size
    u64 reloc_bound = 0;       // first byte of the zero-initialised data
    u64 entry_offset = 0;
    reloc_lists relocs;
};

// The kernel's relocations, sorted and without repeats.  Fills `error` and
// returns false on a type it cannot carry or a field outside [0, bound).
bool collect_relocations(const kernel_input& in, u64 reloc_bound, reloc_lists* out, std::string* error);

// Builds the unpacked payload and checks every rule the unpacker relies on.
bool build_unpacked_payload(const kernel_input& in, unpacked_payload* out, std::string* error);

// The rules on a finished unpacked payload, checked from its bytes alone:
// the headers lie inside it, every PT_LOAD is 2 MiB-aligned, moves downward
// in header order without overwriting a later segment's source, and ends
// below reloc_table.
bool check_unpacked_layout(const std::vector<u8>& bytes, u64 elf_size, std::string* error);

// Places the segments as the unpacker would, without relocation: the kernel's
// memory image at its link address.
std::vector<u8> placed_image(const kernel_input& in, u64 mem_size);
