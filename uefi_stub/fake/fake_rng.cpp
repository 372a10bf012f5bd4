/*
 * Replaces the fake firmware's GetRNG handler so that a test picks the status for the raw
 * algorithm and for the default (null) algorithm, and reports which algorithm each recorded call
 * named. The handler sorts the algorithm pointer into one of three kinds. It then either fails
 * with the chosen status or fills the caller's buffer from the shared firmware state.
 */
#include "uefi_stub/fake/fake_rng.h"

#include <cstring>

#include "hw/hw.h"
#include "uefi_stub/fake/fake_firmware.h"

namespace {

constexpr efi_guid_t RAW_ALGORITHM{
    {0xd7, 0x76, 0x31, 0xe4, 0xe8, 0xb6, 0x27, 0x48, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

std::string algorithm_name(u64 guid)
{
    if (!guid)
        return "default";
    // A non-null algorithm pointer is read as 16 bytes of guest memory and compared whole;
    // anything but the raw GUID counts as "other".
    return std::memcmp(hw_phys_ptr(guid, 16), &RAW_ALGORITHM, 16) == 0 ? "raw" : "other";
}

}  // namespace

u64 fake_firmware_install_rng_answering(efi_status_t raw, efi_status_t fallback)
{
    u64 rng = fake_firmware_install_rng();
    fake_firmware_state().handlers[(unsigned)fake_efi_service::RngGetRNG] = [raw, fallback](const u64* args) {
        std::string algorithm = algorithm_name(args[1]);
        // Any other algorithm always gets EFI_UNSUPPORTED, whatever the two chosen statuses are.
        efi_status_t status = algorithm == "raw" ? raw : algorithm == "default" ? fallback : EFI_UNSUPPORTED;
        if (status != EFI_SUCCESS)
            return status;
        auto& fw = fake_firmware_state();
        u64 size = args[2];
        auto* out = static_cast<u8*>(hw_phys_ptr_rw(args[3], size));
        if (!out)
            return EFI_INVALID_PARAMETER;
        // rng_next keeps counting across calls. With no configured bytes, each byte is the counter
        // times 0x9d plus 0x31, truncated, so counter 0 gives 0x31 and counter 1 gives 0xce.
        // Otherwise the configured bytes repeat cyclically.
        for (u64 i = 0; i < size; i++)
            out[i] = fw.rng_bytes.empty() ? (u8)(fw.rng_next++ * 0x9d + 0x31)
                                          : fw.rng_bytes[fw.rng_next++ % fw.rng_bytes.size()];
        return EFI_SUCCESS;
    };
    return rng;
}

std::vector<std::string> fake_firmware_rng_algorithms()
{
    std::vector<std::string> out;
    // Each recorded pointer is read now, so the GUID memory must still hold what the stub passed.
    for (const auto& c : fake_firmware_calls(fake_efi_service::RngGetRNG))
        out.push_back(algorithm_name(c.args[1]));
    return out;
}
