// The image's own EFI_LOADED_IMAGE_PROTOCOL record: what the stub reads of
// it, at the positions of both firmware widths.
#pragma once

#include "records/efi.h"
#include "uefi_stub/firmware.h"

constexpr efi_guid_t EFI_LOADED_IMAGE_PROTOCOL_GUID =
    efi_guid(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

namespace efi_loaded_image {
constexpr firmware_slot DeviceHandle{0x18, 0x0c};
constexpr firmware_slot LoadOptionsSize{0x30, 0x18};  // u32, bytes
constexpr firmware_slot LoadOptions{0x38, 0x1c};
constexpr firmware_slot ImageBase{0x40, 0x20};
}  // namespace efi_loaded_image
