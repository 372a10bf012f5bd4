/*
 * Reaches the firmware through the selected firmware_config. firmware_config_select points the
 * record's call slot at the bridge for its width. efi_adopt_firmware_config publishes the record
 * in stub_firmware_config and caches its table pointers. efi_call_slot then fetches a function
 * pointer from a table slot and hands it to that bridge. Every table read picks off64 or off32 by
 * the record's is64, so a record must be adopted before any read or call.
 */
#include "uefi_stub/firmware.h"

#include "decompressor/console.h"
#include "decompressor/string.h"
#include "uefi_stub/phys.h"

firmware_config* stub_firmware_config;
u64 stub_system_table;
u8 firmware_boot_services_ended;

void firmware_config_select(firmware_config* rec)
{
#if defined(BOOT_FLAVOUR_IMAGE64)
    // On 64-bit images the record's own width picks the bridge, so a 32-bit record gets
    // call_firmware_32.
    firmware_call_t bridge = rec->is64 ? call_firmware_64 : call_firmware_32;
#else
    // Host builds have no 32-bit firmware to switch to; tests replace the
    // slot with their fake firmware's dispatcher.
    firmware_call_t bridge = call_firmware_64;
#endif
    rec->call = (u64)(uintptr_t)bridge;
    firmware_config_current = (u64)(uintptr_t)rec;
}

firmware_config* efi_config_get() { return stub_firmware_config; }

u64 firmware_read_slot(u64 table, firmware_slot slot)
{
    if (stub_firmware_config->is64)
        return phys_read_u64(table + slot.off64);
    return phys_read_u32(table + slot.off32);
}

u32 firmware_read_u32(u64 table, firmware_slot slot)
{
    return phys_read_u32(table + (stub_firmware_config->is64 ? slot.off64 : slot.off32));
}

u64 firmware_read_u64(u64 table, firmware_slot slot)
{
    return phys_read_u64(table + (stub_firmware_config->is64 ? slot.off64 : slot.off32));
}

bool firmware_word_fits(u64 value) { return stub_firmware_config->is64 || value <= 0xffffffffull; }

u64 firmware_status(efi_status_t status)
{
    if (stub_firmware_config->is64)
        return status;
    // 32-bit firmware keeps only the low 32 bits of the status, and bit 31 carries the error flag;
    // for example, an error whose low bits are 2 arrives as 0x80000002.
    return (u32)status | (efi_error(status) ? 0x80000000u : 0u);
}

u64 efi_call_slot(u64 table, firmware_slot slot, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6)
{
    u64 function = firmware_read_slot(table, slot);
    auto call = (firmware_call_t)(uintptr_t)stub_firmware_config->call;
    return call(function, a1, a2, a3, a4, a5, a6);
}

efi_status_t efi_bs_call(firmware_slot slot, u64 a1, u64 a2, u64 a3, u64 a4, u64 a5, u64 a6)
{
    // Slots are told apart by off64 alone, which differs for each efi_bs entry, so the check holds
    // on either firmware width.
    if (firmware_boot_services_ended && slot.off64 != efi_bs::GetMemoryMap.off64 &&
        slot.off64 != efi_bs::ExitBootServices.off64)
        halt_with_message("EFI stub: boot service called after ExitBootServices");
    return efi_call_slot(stub_firmware_config->boot_services, slot, a1, a2, a3, a4, a5, a6);
}

u64 efi_find_config_table(u64 system_table, const efi_guid_t* guid)
{
    // The count is taken as signed, so zero or a value with bit 31 set finds nothing.
    s32 count = (s32)firmware_read_u32(system_table, efi_st::NumberOfTableEntries);
    if (count <= 0)
        return 0;
    u64 array = firmware_read_slot(system_table, efi_st::ConfigurationTable);
    bool is64 = stub_firmware_config->is64;
    u64 entry_size = is64 ? sizeof(efi_config_table_64_t) : sizeof(efi_config_table_32_t);
    for (s32 i = 0; i < count; i++) {
        u64 entry = array + (u64)i * entry_size;
        // The table address follows the entry's 16-byte GUID and is read at the firmware's width.
        if (memcmp(phys_at<efi_guid_t>(entry), guid, sizeof(efi_guid_t)) == 0)
            return is64 ? phys_read_u64(entry + 16) : phys_read_u32(entry + 16);
    }
    return 0;
}

void firmware_exit(u64 image_handle, efi_status_t status)
{
    // After ExitBootServices there is no firmware to return to.
    if (firmware_boot_services_ended)
        halt_with_message("EFI stub: failure after ExitBootServices");
    // The status goes back in the firmware's own width, with no exit data.
    efi_bs_call(efi_bs::Exit, image_handle, firmware_status(status), 0, 0);
    halt_with_message("EFI stub: firmware Exit returned");
}

void efi_adopt_firmware_config(firmware_config* config)
{
    // Set before the slot reads below, because they take the width from stub_firmware_config.
    stub_firmware_config = config;
    stub_system_table = config->system_table;
    u64 st = config->system_table;
    if (phys_read_u64(st) != EFI_SYSTEM_TABLE_SIGNATURE)
        firmware_exit(config->image_handle, EFI_INVALID_PARAMETER);
    config->runtime_services = firmware_read_slot(st, efi_st::RuntimeServices);
    config->boot_services = firmware_read_slot(st, efi_st::BootServices);
    config->con_out = firmware_read_slot(st, efi_st::ConOut);
}
