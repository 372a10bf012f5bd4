#include "uefi_stub/gop_mode.h"

namespace {

constexpr u64 FIELD16_MAX = 0xffff;

struct mask_run {
    u8 pos, size;
};

// The run of set bits from the lowest one; set bits above a gap do not
// count.
mask_run run_of(u32 mask)
{
    if (!mask)
        return {0, 0};
    u8 pos = (u8)__builtin_ctz(mask);
    u32 shifted = mask >> pos;
    u8 size = shifted == 0xffffffffu ? 32 : (u8)__builtin_ctz(~shifted);
    return {pos, size};
}

struct pixel_layout {
    u32 depth;
    mask_run red, green, blue, reserved;
    u64 line_length;  // bytes, before it is stored in 16 bits
};

pixel_layout layout_of(const gop_mode_values& m)
{
    switch (m.pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor:
        return {32, {0, 8}, {8, 8}, {16, 8}, {24, 8}, (u64)(u16)m.pixels_per_scan_line * 4};
    case PixelBlueGreenRedReserved8BitPerColor:
        return {32, {16, 8}, {8, 8}, {0, 8}, {24, 8}, (u64)(u16)m.pixels_per_scan_line * 4};
    case PixelBitMask: {
        pixel_layout l{};
        l.red = run_of(m.red_mask);
        l.green = run_of(m.green_mask);
        l.blue = run_of(m.blue_mask);
        l.reserved = run_of(m.reserved_mask);
        l.depth = (u32)l.red.size + l.green.size + l.blue.size + l.reserved.size;
        l.line_length = (u64)m.pixels_per_scan_line * l.depth / 8;
        return l;
    }
    default:
        // Format numbers beyond the bit-mask one: 4 bits per pixel, no
        // colour layout, half a byte per pixel of the visible width.
        return {4, {0, 0}, {0, 0}, {0, 0}, {0, 0}, (u64)(u16)m.width / 2};
    }
}

}  // namespace

bool gop_mode_describable(const gop_mode_values& m)
{
    if (m.pixel_format == PixelBltOnly)
        return false;
    if (m.width == 0 || m.height == 0 || m.width > FIELD16_MAX || m.height > FIELD16_MAX)
        return false;
    pixel_layout l = layout_of(m);
    if (l.depth == 0 || l.depth > 32 || l.line_length == 0 || l.line_length > FIELD16_MAX)
        return false;
    // The visible part of a line must fit in the stored line (a bit-mask
    // depth that is no whole number of bytes can fall short of it).
    if (m.pixel_format <= PixelBitMask &&
        (m.pixels_per_scan_line < m.width || m.pixels_per_scan_line > FIELD16_MAX ||
         (u64)m.width * l.depth > l.line_length * 8))
        return false;
    u64 size = l.line_length * m.height;
    return m.frame_buffer_base <= ~0ull - size;
}

void gop_mode_to_screen_info(const gop_mode_values& m, screen_info* si)
{
    pixel_layout l = layout_of(m);
    si->orig_video_isVGA = SCREEN_TYPE_EFI_FB;
    si->lfb_width = (u16)m.width;
    si->lfb_height = (u16)m.height;
    si->lfb_base = (u32)m.frame_buffer_base;
    if (m.frame_buffer_base >> 32) {
        si->ext_lfb_base = (u32)(m.frame_buffer_base >> 32);
        si->capabilities |= SCREEN_CAP_64BIT_BASE;
    }
    si->pages = 1;
    si->lfb_depth = (u16)l.depth;
    si->red_size = l.red.size;
    si->red_pos = l.red.pos;
    si->green_size = l.green.size;
    si->green_pos = l.green.pos;
    si->blue_size = l.blue.size;
    si->blue_pos = l.blue.pos;
    si->rsvd_size = l.reserved.size;
    si->rsvd_pos = l.reserved.pos;
    si->lfb_linelength = (u16)l.line_length;
    si->lfb_size = (u32)si->lfb_linelength * si->lfb_height;
    si->capabilities |= SCREEN_CAP_FROM_FIRMWARE;
}

void uga_mode_to_screen_info(u32 width, u32 height, screen_info* si)
{
    si->orig_video_isVGA = SCREEN_TYPE_EFI_FB;
    si->lfb_width = (u16)width;
    si->lfb_height = (u16)height;
    si->lfb_depth = 32;
    si->red_size = 8;
    si->red_pos = 16;
    si->green_size = 8;
    si->green_pos = 8;
    si->blue_size = 8;
    si->blue_pos = 0;
    si->rsvd_size = 8;
    si->rsvd_pos = 24;
}
