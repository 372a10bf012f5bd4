/*
 * Follows an RSDP to its root table, looks for the SRAT among the root's entries, and copies each
 * memory-affinity entry that is not hot-pluggable into immovable_regions. Every read goes through
 * phys_read, and lengths are checked against the table end. Any malformed step returns 0, which
 * means no restriction. srat_collect_from_rsdp picks 8-byte XSDT entries or 4-byte RSDT entries
 * and hands that size to find_srat.
 */
#include "placement/srat.h"

#include "placement/acpi_records.h"
#include "placement/phys_read.h"

mem_region immovable_regions[IMMOVABLE_REGIONS_MAX];

namespace {

// The first table the root table lists whose signature is "SRAT", or 0.
u64 find_srat(u64 root, u32 entry_size)
{
    acpi_table_header header;
    if (!phys_read_value(root, &header))
        return 0;
    // The table must hold its header and at least one entry. It must also end below the top of the
    // address space, so range_end gives exactly root + length.
    if (header.length < sizeof header + entry_size || range_end(root, header.length) - root != header.length)
        return 0;
    // Trailing bytes shorter than one entry are ignored. A length of the header plus 10 with
    // 4-byte entries gives 2 entries.
    u32 entries = (header.length - (u32)sizeof header) / entry_size;
    for (u32 i = 0; i < entries; i++) {
        u64 table = 0;
        // A 4-byte entry fills the low half of the zeroed u64, which on little-endian x86 is the
        // 32-bit address.
        if (!phys_read(root + sizeof header + (u64)i * entry_size, &table, entry_size))
            return 0;
        if (!table)
            continue;
        char signature[4];
        if (phys_read(table, signature, sizeof signature) && memcmp(signature, "SRAT", 4) == 0)
            return table;
    }
    return 0;
}

int collect_memory_affinity(u64 srat)
{
    acpi_table_header header;
    if (!phys_read_value(srat, &header))
        return 0;
    u64 end = range_end(srat, header.length);
    u64 sub = srat + ACPI_SRAT_SUBTABLES;
    // Requires room for at least the first subtable header.
    if (end <= srat + ACPI_SRAT_SUBTABLES + sizeof(acpi_subtable_header))
        return 0;

    acpi_subtable_header sh;
    if (!phys_read_value(sub, &sh) || sh.length == 0)
        return 0;

    int num = 0;
    for (;;) {
        if (sh.type == ACPI_SRAT_TYPE_MEMORY_AFFINITY) {
            // A memory entry shorter than its record, or running past the
            // table, is a broken table: no restriction rather than a read of
            // whatever lies behind it.
            acpi_srat_mem_affinity ma;
            // A memory entry must hold a full record and must fit before the table end.
            if (sh.length < sizeof ma || end - sub < sizeof ma || !phys_read_value(sub, &ma))
                return 0;
            if (!(ma.flags & ACPI_SRAT_MEM_HOT_PLUGGABLE) && ma.length != 0) {
                immovable_regions[num] = {ma.base_address, ma.length};
                num++;
                // A 2048th kept range drops them all and returns 0, so at most 2047 are ever used.
                if (num > (int)IMMOVABLE_REGIONS_MAX - 1)
                    return 0;
            }
        }
        // Here sub + 2 < end, so neither step can wrap.
        if (sh.length + sizeof(acpi_subtable_header) >= end - sub)
            return num;
        sub += sh.length;
        // A zero length would never advance sub.
        if (!phys_read_value(sub, &sh) || sh.length == 0)
            return 0;
    }
}

}  // namespace

int srat_collect_from_rsdp(u64 rsdp_addr, bool force_rsdt)
{
    if (!rsdp_addr)
        return 0;
    acpi_table_rsdp rsdp;
    if (!phys_read(rsdp_addr, &rsdp, ACPI_RSDP_CHECKSUM_LENGTH))
        return 0;

    u64 root = rsdp.rsdt_physical_address;
    u32 entry_size = 4;
    // An RSDP with revision 1 or lower has no XSDT field. A zero XSDT address falls back to the
    // RSDT.
    if (!force_rsdt && rsdp.revision > 1) {
        if (!phys_read(rsdp_addr, &rsdp, sizeof rsdp))
            return 0;
        if (rsdp.xsdt_physical_address) {
            root = rsdp.xsdt_physical_address;
            entry_size = 8;
        }
    }
    if (!root)
        return 0;

    u64 srat = find_srat(root, entry_size);
    return srat ? collect_memory_affinity(srat) : 0;
}
