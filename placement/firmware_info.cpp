/*
 * Reads what the loader left in boot_params about the firmware. The loader signature picks 64-bit,
 * 32-bit or no EFI kind, and the split system-table address is joined. The configuration-table
 * array and its count are then read from the system table through phys_read_value, at offsets that
 * depend on that kind. efi_lookup_vendor_table walks that array entry by entry, comparing GUIDs.
 * On the 64-bit path, a SETUP_DATA_EFI record from the loader can supply the array address in
 * place of the system table's.
 */
#include "placement/firmware_info.h"

#include "decompressor/address_width.h"
#include "placement/phys_read.h"
#include "records/setup_data_walk.h"

int efi_kind_from_boot_params(const boot_params* bp)
{
    u32 sig = bp->efi_info.efi_loader_signature;
    if (sig == LOADER_SIGNATURE_EL64)
        return EFI_KIND_64;
    if (sig == LOADER_SIGNATURE_EL32)
        return EFI_KIND_32;
    return EFI_KIND_NONE;
}

u64 efi_systab_from_boot_params(const boot_params* bp)
{
    // For example, efi_systab 0x7f000000 with efi_systab_hi 1 gives 0x17f000000.
    return bp->efi_info.efi_systab | ((u64)bp->efi_info.efi_systab_hi << 32);
}

namespace {

// The configuration-table address of the first SETUP_DATA_EFI record.  A
// record too short to hold `tables` gives 0, the same as no record: its
// bytes past `len` belong to whatever follows it.
struct efi_setup_tables {
    bool found;
    u64 tables;
};

// Callback for setup_data_walk: it returns true to pass over a record of another type, and false
// to end the walk at the first EFI record.
bool take_first_efi_record(void* ctx, u64, const setup_data* rec)
{
    if (rec->type != SETUP_DATA_EFI)
        return true;
    auto* out = static_cast<efi_setup_tables*>(ctx);
    out->found = true;
    constexpr u32 tables_end = offsetof(efi_setup_data, tables) + sizeof(u64);
    if (rec->len >= tables_end)
        memcpy(&out->tables, rec->data + offsetof(efi_setup_data, tables), sizeof(u64));
    return false;
}

}  // namespace

int efi_config_tables_from_boot_params(const boot_params* bp, u64* tables, u32* count)
{
    if (!tables || !count)
        return EFI_READ_EINVAL;
    u64 systab = efi_systab_from_boot_params(bp);
    if (!systab)
        return EFI_READ_EINVAL;

    switch (efi_kind_from_boot_params(bp)) {
    case EFI_KIND_64: {
        u32 nr;
        u64 array;
        if (!phys_read_value(systab + EFI64_SYSTAB_NR_TABLES, &nr) ||
            !phys_read_value(systab + EFI64_SYSTAB_TABLES, &array))
            return EFI_READ_EINVAL;
        // tables stays 0 unless the first EFI record is long enough, and then the system table's
        // own array is used; the count always comes from the system table.
        efi_setup_tables from_loader{false, 0};
        // The confidential-guest set-up asks before any console exists:
        // a record the processor cannot address must not be read.
        setup_data_walk(bp->hdr.setup_data, take_first_efi_record, &from_loader, physical_address_limit());
        *tables = from_loader.tables ? from_loader.tables : array;
        *count = nr;
        return 0;
    }
    case EFI_KIND_32: {
        u32 nr, array;
        if (!phys_read_value(systab + EFI32_SYSTAB_NR_TABLES, &nr) ||
            !phys_read_value(systab + EFI32_SYSTAB_TABLES, &array))
            return EFI_READ_EINVAL;
        *tables = array;
        *count = nr;
        return 0;
    }
    default:
        return EFI_READ_EINVAL;
    }
}

u64 efi_lookup_vendor_table(const boot_params* bp, u64 tables, u32 count, efi_guid_t guid)
{
    int kind = efi_kind_from_boot_params(bp);
    if (kind == EFI_KIND_NONE || count == 0)
        return 0;
    // Each entry is a GUID followed by a pointer of the firmware's word size, so the two kinds
    // differ only in the pointer width.
    u64 entry_size = kind == EFI_KIND_64 ? EFI64_CONFIG_ENTRY_SIZE : EFI32_CONFIG_ENTRY_SIZE;

    for (u32 i = 0; i < count; i++) {
        u64 offset = (u64)i * entry_size;
        // Stops with 0 rather than letting tables + offset wrap past 2^64.
        if (offset > ~(u64)0 - tables)
            return 0;
        u64 entry = tables + offset;
        efi_guid_t vendor;
        // An unreadable entry ends the lookup with 0 instead of being passed over, since the
        // entries after it are just as unlikely to be readable.
        if (!phys_read_value(entry, &vendor))
            return 0;
        if (memcmp(&vendor, &guid, sizeof guid) != 0)
            continue;
        if (kind == EFI_KIND_64) {
            u64 table;
            return phys_read_value(entry + sizeof guid, &table) ? table : 0;
        }
        u32 table;
        return phys_read_value(entry + sizeof guid, &table) ? table : 0;
    }
    return 0;
}
