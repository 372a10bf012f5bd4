// A graphics mode as the firmware describes it, turned into the kernel's
// screen_info.  Pure: no firmware calls, so it can be fed anything.
#pragma once

#include "records/boot_params.h"

enum gop_pixel_format : u32 {
    PixelRedGreenBlueReserved8BitPerColor = 0,
    PixelBlueGreenRedReserved8BitPerColor = 1,
    PixelBitMask = 2,
    PixelBltOnly = 3,
};

// What the stub takes from one GOP instance's mode.
struct gop_mode_values {
    u32 width, height;  // HorizontalResolution, VerticalResolution
    u32 pixel_format;
    u32 red_mask, green_mask, blue_mask, reserved_mask;
    u32 pixels_per_scan_line;
    u64 frame_buffer_base;
};

// screen_info.capabilities: set on every framebuffer the firmware
// describes, and when ext_lfb_base holds the base's high half.
constexpr u32 SCREEN_CAP_FROM_FIRMWARE = 1u << 0;
constexpr u32 SCREEN_CAP_64BIT_BASE = 1u << 1;

// False when the mode cannot be described to the kernel: no framebuffer
// (PixelBltOnly), a zero resolution, a width, height or line length that the
// 16-bit fields cannot hold, a line shorter than the visible width, no
// colour bits, or a framebuffer whose end wraps the address space.
bool gop_mode_describable(const gop_mode_values& mode);

// Fills `si` (already zeroed) from a describable mode.
void gop_mode_to_screen_info(const gop_mode_values& mode, screen_info* si);

// A UGA mode: width and height only, 32 bits per pixel in a fixed layout.
void uga_mode_to_screen_info(u32 width, u32 height, screen_info* si);
