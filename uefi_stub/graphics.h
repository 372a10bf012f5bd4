// The firmware's framebuffer, described in screen_info for the kernel:
// the Graphics Output Protocol, or the older UGA Draw protocol.
#pragma once

#include "records/boot_params.h"
#include "records/efi.h"
#include "uefi_stub/firmware.h"

namespace efi_gop {  // EFI_GRAPHICS_OUTPUT_PROTOCOL and its records
constexpr firmware_slot Mode{0x18, 0x0c};
// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE
constexpr firmware_slot ModeInfo{0x08, 0x08};
constexpr firmware_slot FrameBufferBase{0x18, 0x10};  // u64 in both widths
// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION: the same in both widths.
constexpr u64 INFO_HORIZONTAL = 0x04;
constexpr u64 INFO_VERTICAL = 0x08;
constexpr u64 INFO_PIXEL_FORMAT = 0x0c;
constexpr u64 INFO_RED_MASK = 0x10;
constexpr u64 INFO_GREEN_MASK = 0x14;
constexpr u64 INFO_BLUE_MASK = 0x18;
constexpr u64 INFO_RESERVED_MASK = 0x1c;
constexpr u64 INFO_PIXELS_PER_SCAN_LINE = 0x20;
constexpr u64 INFO_SIZE = 0x24;
}  // namespace efi_gop

namespace efi_uga {  // EFI_UGA_DRAW_PROTOCOL
constexpr firmware_slot GetMode{0x00, 0x00};
}

// Describes the first usable GOP instance on a console-out handle, else
// the first usable one, among the handles of `protocol` (`size` bytes of
// handles, as the size query reported).  EFI_NOT_FOUND when none is usable.
efi_status_t efi_probe_gop(u64 unused, screen_info* si, const efi_guid_t* protocol, u64 size);
