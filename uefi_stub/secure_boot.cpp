// Secure Boot state from the firmware's variables.
#include "records/efi.h"
#include "uefi_stub/console.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/handover.h"
#include "uefi_stub/options.h"

namespace {

constexpr efi_guid_t EFI_GLOBAL_VARIABLE =
    efi_guid(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
// The first-stage loader's (shim's) vendor GUID.
constexpr efi_guid_t SHIM_LOCK_GUID =
    efi_guid(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);

constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

constexpr char16_t SECURE_BOOT_NAME[] = u"SecureBoot";
constexpr char16_t SETUP_MODE_NAME[] = u"SetupMode";
constexpr char16_t MOK_SB_STATE_NAME[] = u"MokSBState";

struct variable_byte {
    efi_status_t status;
    u8 value;
    u32 attributes;
};

// A one-byte variable.  A longer one fails with the firmware's short-buffer
// status like any other unreadable variable.
variable_byte read_variable_byte(const char16_t* name, const efi_guid_t* vendor, bool want_attributes)
{
    variable_byte v{};
    u64 size = 1;  // UINTN: 32-bit firmware uses the low half
    v.status = efi_call_slot(stub_firmware_config->runtime_services, efi_rt::GetVariable, efi_addr(name),
                             efi_addr(vendor), want_attributes ? efi_addr(&v.attributes) : 0, efi_addr(&size),
                             efi_addr(&v.value));
    return v;
}

}  // namespace

int efi_read_secure_boot_state(u64 system_table)
{
    static constexpr char UNKNOWN[] = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";

    variable_byte secure_boot = read_variable_byte(SECURE_BOOT_NAME, &EFI_GLOBAL_VARIABLE, false);
    if (secure_boot.status == EFI_NOT_FOUND)
        return efi_secureboot_mode_disabled;
    if (efi_error(secure_boot.status)) {
        efi_print_ascii(system_table, UNKNOWN);
        return efi_secureboot_mode_unknown;
    }

    variable_byte setup_mode = read_variable_byte(SETUP_MODE_NAME, &EFI_GLOBAL_VARIABLE, false);
    if (efi_error(setup_mode.status)) {
        efi_print_ascii(system_table, UNKNOWN);
        return efi_secureboot_mode_unknown;
    }
    if (secure_boot.value == 0 || setup_mode.value == 1)
        return efi_secureboot_mode_disabled;

    // The first-stage loader may have switched its own validation off; it
    // says so in a boot-time-only variable, so a copy that the running
    // system could have written does not count.
    variable_byte mok = read_variable_byte(MOK_SB_STATE_NAME, &SHIM_LOCK_GUID, true);
    if (!efi_error(mok.status) && !(mok.attributes & EFI_VARIABLE_RUNTIME_ACCESS) && mok.value == 1)
        return efi_secureboot_mode_disabled;

    if (!quiet_requested())
        efi_print_ascii(system_table, "EFI stub: UEFI Secure Boot is enabled.\n");
    return efi_secureboot_mode_enabled;
}
