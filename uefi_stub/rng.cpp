#include "uefi_stub/rng.h"

#include "placement/firmware_info.h"
#include "uefi_stub/firmware.h"

namespace {

constexpr efi_guid_t EFI_RNG_PROTOCOL_GUID =
    efi_guid(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);

namespace efi_rng {
constexpr firmware_slot GetRNG{0x08, 0x04};
}

}  // namespace

efi_status_t efi_rng_read(u64 /*system_table*/, u64 size, void* out)
{
    // 32-bit firmware writes only the low half of the pointer.
    u64 rng = 0;
    efi_status_t status =
        efi_bs_call(efi_bs::LocateProtocol, efi_addr(&EFI_RNG_PROTOCOL_GUID), 0, efi_addr(&rng));
    if (efi_error(status))
        return status;
    // A null algorithm asks for the firmware's default one.
    return efi_call_slot(rng, efi_rng::GetRNG, rng, 0, size, efi_addr(out));
}
