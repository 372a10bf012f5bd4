// The ACPI records the placement code reads (little-endian, packed).
#pragma once

#include <stddef.h>

#include "records/types.h"

// Revision 0 ends after rsdt_physical_address, at ACPI_RSDP_CHECKSUM_LENGTH bytes; length, the
// XSDT address and the extended checksum exist only from revision 2.
struct BOOT_PACKED acpi_table_rsdp {
    char signature[8];  // "RSD PTR "
    u8 checksum;        // over the first 20 bytes
    char oem_id[6];
    u8 revision;
    u32 rsdt_physical_address;
    u32 length;
    u64 xsdt_physical_address;
    u8 extended_checksum;  // over all 36 bytes, revision 2 and later
    u8 reserved[3];
};

constexpr u32 ACPI_RSDP_CHECKSUM_LENGTH = 20;
constexpr u32 ACPI_RSDP_XCHECKSUM_LENGTH = 36;

// The header shared by every system description table; length counts the whole table, including
// these 36 bytes.
struct BOOT_PACKED acpi_table_header {
    char signature[4];
    u32 length;
    u8 revision;
    u8 checksum;
    char oem_id[6];
    char oem_table_id[8];
    u32 oem_revision;
    char asl_compiler_id[4];
    u32 asl_compiler_revision;
};

// The SRAT: the common header, 12 more bytes, then the sub-tables.
constexpr u64 ACPI_SRAT_SUBTABLES = 48;

// length is the size of the whole sub-table, so a walk steps from one sub-table to the next by it.
struct BOOT_PACKED acpi_subtable_header {
    u8 type;
    u8 length;
};

constexpr u8 ACPI_SRAT_TYPE_MEMORY_AFFINITY = 1;
constexpr u32 ACPI_SRAT_MEM_HOT_PLUGGABLE = 0x2;

// A memory affinity sub-table describes [base_address, base_address + length); flags with
// ACPI_SRAT_MEM_HOT_PLUGGABLE set mark that range as hot-pluggable.
struct BOOT_PACKED acpi_srat_mem_affinity {
    acpi_subtable_header header;
    u32 proximity_domain;
    u16 reserved;
    u64 base_address;
    u64 length;
    u32 reserved1;
    u32 flags;
    u64 reserved2;
};

// These pin each packed layout to the ACPI one: any padding, such as rounding the RSDP to 40
// bytes, fails the build.
static_assert(sizeof(acpi_table_rsdp) == 36);
static_assert(offsetof(acpi_table_rsdp, revision) == 15);
static_assert(offsetof(acpi_table_rsdp, rsdt_physical_address) == 16);
static_assert(offsetof(acpi_table_rsdp, xsdt_physical_address) == 24);
static_assert(offsetof(acpi_table_rsdp, extended_checksum) == 32);
static_assert(sizeof(acpi_table_header) == 36);
static_assert(offsetof(acpi_table_header, length) == 4);
static_assert(sizeof(acpi_subtable_header) == 2);
static_assert(sizeof(acpi_srat_mem_affinity) == 40);
static_assert(offsetof(acpi_srat_mem_affinity, proximity_domain) == 2);
static_assert(offsetof(acpi_srat_mem_affinity, base_address) == 8);
static_assert(offsetof(acpi_srat_mem_affinity, length) == 16);
static_assert(offsetof(acpi_srat_mem_affinity, flags) == 28);
