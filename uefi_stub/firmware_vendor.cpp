/*
 * Compares the system table's UTF-16 vendor text with name one 16-bit unit at a time, returning at
 * the first mismatch or at a shared NUL.
 */
#include "uefi_stub/firmware_vendor.h"

#include "uefi_stub/firmware.h"
#include "uefi_stub/phys.h"

bool efi_firmware_vendor_is(u64 system_table, const char16_t* name)
{
    u64 vendor = firmware_read_slot(system_table, efi_st::FirmwareVendor);
    if (!vendor)
        return false;
    for (u64 i = 0;; i++) {
        u16 unit;
        __builtin_memcpy(&unit, phys_at<u8>(vendor + 2 * i, 2), 2);
        if (unit != (u16)name[i])
            return false;
        if (unit == 0)
            return true;
    }
}
