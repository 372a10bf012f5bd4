/*
 * Finds the physical address of the ACPI RSDP. The loader's own address in boot_params is taken
 * first and is not checked. When boot_params reports EFI firmware, the firmware configuration
 * tables are tried next. Otherwise the EBDA and the BIOS ROM area are scanned at 16-byte steps.
 * Each scanned candidate must carry the signature and a zero byte sum, plus the extended sum when
 * its revision is above 1. Reads go through phys_read, so an unreadable candidate is simply
 * rejected.
 */
#include "placement/rsdp.h"

#include "decompressor/console.h"
#include "placement/acpi_records.h"
#include "placement/phys_read.h"

namespace {

// The sum wraps modulo 256. A structure is valid when its bytes add up to 0, so 0 means pass.
u8 byte_sum(const u8* p, u32 len)
{
    u8 sum = 0;
    for (u32 i = 0; i < len; i++)
        sum = (u8)(sum + p[i]);
    return sum;
}

bool rsdp_valid_at(u64 addr)
{
    acpi_table_rsdp rsdp;
    // Only the short, revision-0 part is read at first. The longer structure is read only once the
    // revision asks for it.
    if (!phys_read(addr, &rsdp, ACPI_RSDP_CHECKSUM_LENGTH))
        return false;
    if (memcmp(rsdp.signature, "RSD PTR ", 8) != 0)
        return false;
    if (byte_sum((const u8*)&rsdp, ACPI_RSDP_CHECKSUM_LENGTH) != 0)
        return false;
    // A revision above 1 adds an extended part with its own checksum. The structure is read again
    // at the extended length, and the sum is taken over all of it.
    if (rsdp.revision > 1) {
        if (!phys_read(addr, &rsdp, ACPI_RSDP_XCHECKSUM_LENGTH))
            return false;
        if (byte_sum((const u8*)&rsdp, ACPI_RSDP_XCHECKSUM_LENGTH) != 0)
            return false;
    }
    return true;
}

u64 rsdp_from_firmware_tables(const boot_params* bp)
{
    if (!efi_systab_from_boot_params(bp))
        halt_with_message(RSDP_NO_SYSTAB_MESSAGE);
    u64 tables = 0;
    u32 count = 0;
    if (efi_config_tables_from_boot_params(bp, &tables, &count) != 0 || !tables)
        halt_with_message(RSDP_NO_CONFIG_TABLE_MESSAGE);
    // Firmware vouches for its tables: the address is taken as it is.
    u64 rsdp = efi_lookup_vendor_table(bp, tables, count, EFI_ACPI_20_TABLE_GUID);
    if (!rsdp)
        rsdp = efi_lookup_vendor_table(bp, tables, count, ACPI_TABLE_GUID);
    return rsdp;
}

u64 rsdp_from_bios_areas()
{
    u16 ebda_segment;
    if (phys_read_value(BIOS_EBDA_SEGMENT_WORD, &ebda_segment)) {
        // The BIOS word holds a real-mode segment, so shifting it left by 4 gives the address:
        // segment 0x9fc0 gives 0x9fc00.
        u64 ebda = (u64)ebda_segment << 4;
        // A segment of 0x40 or below, including a zero word, skips the EBDA. The scan then goes
        // straight to the ROM area.
        if (ebda > 0x400) {
            u64 rsdp = rsdp_scan(ebda, BIOS_EBDA_SCAN_LENGTH);
            if (rsdp)
                return rsdp;
        }
    }
    return rsdp_scan(BIOS_ROM_AREA, BIOS_ROM_AREA_LENGTH);
}

}  // namespace

u64 rsdp_scan(u64 start, u32 length)
{
    // A candidate near the end is checked with the bytes that follow the
    // range, as firmware may place the structure on the last paragraph.
    u64 end = start + length < start ? ~(u64)0 : start + length;
    for (u64 addr = start; addr < end; addr += 16) {
        if (rsdp_valid_at(addr))
            return addr;
        // Stops before addr += 16 could wrap to a low address and loop again.
        if (addr > ~(u64)0 - 16)
            break;
    }
    return 0;
}

u64 rsdp_from_boot_params(const boot_params* bp)
{
    // A loader-given address is returned as it is, without rsdp_valid_at.
    if (bp->acpi_rsdp_addr)
        return bp->acpi_rsdp_addr;
    if (efi_kind_from_boot_params(bp) != EFI_KIND_NONE)
        return rsdp_from_firmware_tables(bp);
    return rsdp_from_bios_areas();
}
