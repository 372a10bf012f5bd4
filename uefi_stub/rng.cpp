#include "uefi_stub/rng.h"

#include "records/efi.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/handover.h"

namespace {

constexpr efi_guid_t EFI_RNG_PROTOCOL_GUID =
    efi_guid(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
constexpr efi_guid_t EFI_RNG_ALGORITHM_RAW =
    efi_guid(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);

namespace efi_rng {
constexpr firmware_slot GetRNG{0x08, 0x04};
}

// 32-bit firmware writes only the low half of the pointer.
efi_status_t locate_rng(u64* rng)
{
    *rng = 0;
    return efi_bs_call(efi_bs::LocateProtocol, efi_addr(&EFI_RNG_PROTOCOL_GUID), 0, efi_addr(rng));
}

}  // namespace

efi_status_t efi_rng_read(u64 /*system_table*/, u64 size, void* out)
{
    u64 rng;
    efi_status_t status = locate_rng(&rng);
    if (efi_error(status))
        return status;
    // A null algorithm asks for the firmware's default one.
    return efi_call_slot(rng, efi_rng::GetRNG, rng, 0, size, efi_addr(out));
}

efi_status_t efi_install_rng_seed(u64 /*system_table*/)
{
    u64 rng;
    efi_status_t status = locate_rng(&rng);
    if (efi_error(status))
        return status;

    // Runtime-services data: the firmware keeps it out of the kernel's free
    // memory, so the kernel reads the seed where it lies.
    u64 table = 0;
    status = efi_bs_call(efi_bs::AllocatePool, EfiRuntimeServicesData, sizeof(kovra_efi_random_seed),
                         efi_addr(&table));
    if (efi_error(status))
        return status;
    auto* seed = phys_at<kovra_efi_random_seed>(table);

    // Raw entropy-source output is preferred; firmware that only offers its
    // conditioned generator says EFI_UNSUPPORTED, and only then is the
    // default algorithm good enough.
    status = efi_call_slot(rng, efi_rng::GetRNG, rng, efi_addr(&EFI_RNG_ALGORITHM_RAW), RNG_SEED_SIZE,
                           table + offsetof(kovra_efi_random_seed, bits));
    if (status == EFI_UNSUPPORTED)
        status = efi_call_slot(rng, efi_rng::GetRNG, rng, 0, RNG_SEED_SIZE,
                               table + offsetof(kovra_efi_random_seed, bits));
    if (efi_error(status)) {
        efi_bs_call(efi_bs::FreePool, table);
        return status;
    }
    // The size goes in last: a table is never seen with a size but without
    // its bytes.
    seed->size = RNG_SEED_SIZE;

    status = efi_bs_call(efi_bs::InstallConfigurationTable, efi_addr(&KOVRA_EFI_RANDOM_SEED_GUID), table);
    if (efi_error(status)) {
        efi_bs_call(efi_bs::FreePool, table);
        return status;
    }
    return EFI_SUCCESS;
}
