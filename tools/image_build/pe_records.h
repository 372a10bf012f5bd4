// The PE/COFF records at the head of the image, as the build tool writes
// them.  Packed, little-endian; offsets pinned below.
#pragma once

#include "records/types.h"

// 0x40 bytes in all; e_lfanew lands at 0x3c and points at the PE signature, which starts right
// after this record.
struct BOOT_PACKED mz_header {
    u8 signature[2];        // "MZ"
    u8 unused[0x36];        // no real-mode MZ program
    u32 image_pe_magic;     // IMAGE_PE_MAGIC
    u32 e_lfanew;           // file offset of the PE signature
};

// The PE signature is counted in this record, making it 0x18 bytes, so the optional header starts
// at 0x58.
struct BOOT_PACKED coff_file_header {
    u8 pe_signature[4];  // "PE\0\0"
    u16 machine;
    u16 number_of_sections;
    u32 time_date_stamp;
    u32 pointer_to_symbol_table;
    u32 number_of_symbols;
    u16 size_of_optional_header;
    u16 characteristics;
};

struct BOOT_PACKED pe_data_directory {
    u32 address;
    u32 size;
};

// Six directories make the optional header 0x70 + 6 * 8 = 0xa0 bytes.
constexpr unsigned PE_DATA_DIRECTORIES = 6;
// Directory 4 lies at 0x58 + 0x70 + 4 * 8 = 0xe8, which matches CERTIFICATE_DIRECTORY_OFFSET.
constexpr unsigned PE_CERTIFICATE_DIRECTORY = 4;

struct BOOT_PACKED pe32plus_optional_header {
    u16 magic;
    u8 major_linker_version;
    u8 minor_linker_version;
    u32 size_of_code;
    u32 size_of_initialized_data;
    u32 size_of_uninitialized_data;
    u32 address_of_entry_point;
    u32 base_of_code;
    u64 image_base;
    u32 section_alignment;
    u32 file_alignment;
    u16 os_version[2];
    u16 image_version[2];
    u16 subsystem_version[2];
    u32 win32_version_value;
    u32 size_of_image;
    u32 size_of_headers;
    u32 checksum;
    u16 subsystem;
    u16 dll_characteristics;
    u64 size_of_stack_reserve;
    u64 size_of_stack_commit;
    u64 size_of_heap_reserve;
    u64 size_of_heap_commit;
    u32 loader_flags;
    u32 number_of_rva_and_sizes;
    pe_data_directory directories[PE_DATA_DIRECTORIES];
};

// 40 bytes, as the static_assert pins and PE_HEADERS_END relies on.
struct BOOT_PACKED pe_section_header {
    char name[8];
    u32 virtual_size;
    u32 virtual_address;
    u32 size_of_raw_data;
    u32 pointer_to_raw_data;
    u32 pointer_to_relocations;
    u32 pointer_to_line_numbers;
    u16 number_of_relocations;
    u16 number_of_line_numbers;
    u32 characteristics;
};

// Where each record lies in the file.
constexpr u32 MZ_HEADER_OFFSET = 0x00;
constexpr u32 COFF_HEADER_OFFSET = 0x40;
constexpr u32 OPTIONAL_HEADER_OFFSET = 0x58;
constexpr u32 SECTION_TABLE_OFFSET = 0xf8;
constexpr u32 PE_SECTIONS = 3;
// 0xf8 + 3 * 40 = 0x170; put_pe_headers zeroes the head up to here.
constexpr u32 PE_HEADERS_END = SECTION_TABLE_OFFSET + PE_SECTIONS * 40;  // 0x170
constexpr u32 CERTIFICATE_DIRECTORY_OFFSET = 0xe8;

constexpr u32 IMAGE_PE_MAGIC = 0x818223cd;
constexpr u16 PE_MACHINE_X86_64 = 0x8664;
constexpr u16 PE_CHARACTERISTICS = 0x206;  // executable, no line numbers, no debug info
constexpr u16 PE32PLUS_MAGIC = 0x20b;
constexpr u16 PE_SUBSYSTEM_EFI_APPLICATION = 10;
constexpr u16 PE_DLL_NX_COMPAT = 0x100;
constexpr u32 PE_SCN_SETUP = 0x42000040;  // initialised data, discardable, readable
constexpr u32 PE_SCN_TEXT = 0x60000020;   // code, executable, readable
constexpr u32 PE_SCN_DATA = 0xc0000040;   // initialised data, readable, writable

// These asserts turn any field change that moves a record or offset into a compile error.
static_assert(sizeof(mz_header) == 0x40);
static_assert(__builtin_offsetof(mz_header, image_pe_magic) == 0x38);
static_assert(sizeof(coff_file_header) == 0x18);
static_assert(COFF_HEADER_OFFSET + sizeof(coff_file_header) == OPTIONAL_HEADER_OFFSET);
static_assert(sizeof(pe32plus_optional_header) == 0xa0);
static_assert(__builtin_offsetof(pe32plus_optional_header, size_of_image) == 0x90 - 0x58);
static_assert(__builtin_offsetof(pe32plus_optional_header, number_of_rva_and_sizes) == 0xc4 - 0x58);
static_assert(OPTIONAL_HEADER_OFFSET + __builtin_offsetof(pe32plus_optional_header, directories) +
                  PE_CERTIFICATE_DIRECTORY * sizeof(pe_data_directory) ==
              CERTIFICATE_DIRECTORY_OFFSET);
// 0x58 + 0xa0 = 0xf8, so the section table directly follows the optional header.
static_assert(OPTIONAL_HEADER_OFFSET + sizeof(pe32plus_optional_header) == SECTION_TABLE_OFFSET);
static_assert(sizeof(pe_section_header) == 40);
