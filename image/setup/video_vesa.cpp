// The VESA driver: the VBE's text and linear-framebuffer modes, listed as
// 0x200 + the VBE number, and the framebuffer described for the kernel.
#include "decompressor/string.h"
#include "image/setup/bios.h"
#include "image/setup/far_copy.h"
#include "image/setup/heap.h"
#include "image/setup/setup.h"
#include "image/setup/vbe.h"
#include "image/setup/video.h"

// Filled by AX=4F00h in vesa_card_probe. describe_framebuffer later reads TotalMemory and
// Capabilities from it, so the probe must have run before a graphics mode is set.
vbe_info_block vbe_controller_info;
// Shared result buffer for every AX=4F01h query. It holds the mode queried last, which
// describe_framebuffer reads after vesa_card_set_mode has queried its own mode.
vbe_mode_info_block vbe_mode_info;

namespace {

constexpr u16 VESA_MODE_BASE = 0x200;
// Any number with bits 9-15 set is skipped. For example, 0x4118 has bit 14 set and is skipped,
// while 0x118 is kept.
constexpr u16 VBE_NUMBER_UNUSED = 0xfe00;  // only 0x000-0x1ff are listed

bool is_text(const vbe_mode_info_block& m) { return (m.ModeAttributes & VBE_TEXT_MASK) == VBE_TEXT_BITS; }
bool is_lfb_graphics(const vbe_mode_info_block& m)
{
    return (m.ModeAttributes & VBE_LFB_GRAPHICS) == VBE_LFB_GRAPHICS;
}

// AX=4F01h into a cleared vbe_mode_info; true when the BIOS answered.
bool query_mode(u16 number)
{
    // Clearing first means any field the BIOS does not write reads as zero, not as a value left
    // over from the previously queried mode.
    memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4f01;
    in.cx = number;
    in.di = setup_offset(&vbe_mode_info);
    bios_int_call(0x10, &in, &out);
    return out.ax == VBE_OK;
}

void describe_framebuffer()
{
    screen_info& si = setup_boot_params.screen_info;
    const vbe_mode_info_block& m = vbe_mode_info;
    si.orig_video_isVGA = SCREEN_TYPE_VESA_LFB;
    si.vesa_attributes = m.ModeAttributes;
    si.lfb_linelength = m.BytesPerScanLine;
    si.lfb_width = m.XResolution;
    si.lfb_height = m.YResolution;
    si.lfb_depth = m.BitsPerPixel;
    si.pages = m.NumberOfImagePages;
    si.lfb_base = m.PhysBasePtr;
    si.red_size = m.RedMaskSize;
    si.red_pos = m.RedFieldPosition;
    si.green_size = m.GreenMaskSize;
    si.green_pos = m.GreenFieldPosition;
    si.blue_size = m.BlueMaskSize;
    si.blue_pos = m.BlueFieldPosition;
    si.rsvd_size = m.RsvdMaskSize;
    si.rsvd_pos = m.RsvdFieldPosition;
    // The card's whole memory as the VBE reports it, not just the visible frame.
    si.lfb_size = vbe_controller_info.TotalMemory;

    // AX=4F08h with BH=8 asks for an 8-bit DAC, and the width the BIOS returns in BH is used. The
    // width stays 6 when the card lacks the capability or the call fails.
    if (m.BitsPerPixel <= 8) {
        // A palette mode: every colour is as wide as the DAC.
        u8 dac = 6;
        if (vbe_controller_info.Capabilities & VBE_CAP_DAC_8BIT) {
            bios_regs in, out;
            bios_regs_init(&in);
            in.ax = 0x4f08;
            in.bl = 0x00;
            in.bh = 0x08;
            bios_int_call(0x10, &in, &out);
            if (out.ax == VBE_OK)
                dac = out.bh;
        }
        si.red_size = si.green_size = si.blue_size = si.rsvd_size = dac;
        si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
    }

    bios_regs in, out;
    bios_regs_init(&in);
    // AX=4F0Ah BL=0 asks for the protected-mode interface. Its ES:DI is stored only on success.
    in.ax = 0x4f0a;
    in.bl = 0x00;
    bios_int_call(0x10, &in, &out);
    if (out.ax == VBE_OK) {
        si.vesapm_seg = out.es;
        si.vesapm_off = out.di;
    }
}

}  // namespace

int vesa_card_probe()
{
    // Entries are taken one by one from the aligned heap, so they stay contiguous after this
    // pointer and the returned count bounds the list.
    video_mode_entry* list = (video_mode_entry*)setup_heap_align();
    video_drivers[VIDEO_DRIVER_VESA].modes = list;

    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4f00;
    in.di = setup_offset(&vbe_controller_info);
    bios_int_call(0x10, &in, &out);
    // Needs VBE 1.2 or later. On failure the driver reports 0 modes, with its list pointer already
    // set.
    if (out.ax != VBE_OK || vbe_controller_info.VbeSignature != VBE_SIGNATURE ||
        vbe_controller_info.VbeVersion < 0x0102)
        return 0;

    // A real-mode far pointer, with the offset word first and then the segment.
    u16 offset = vbe_controller_info.VideoModePtr[0];
    u16 segment = vbe_controller_info.VideoModePtr[1];
    int count = 0;
    // The list must end in 0xffff; one that does not ends at the end of
    // its segment instead of wrapping round it for ever.
    for (u32 at = offset; at + 2 <= 0x10000; at += 2) {
        u16 number = far_read16(segment, (u16)at);
        if (number == VBE_LIST_END)
            break;
        // When the heap cannot hold another entry, the list is cut short here.
        if (setup_heap_free() < (int)sizeof(video_mode_entry))
            break;
        if ((number & VBE_NUMBER_UNUSED) || !query_mode(number))
            continue;
        const vbe_mode_info_block& m = vbe_mode_info;
        // Depth 0 marks a text mode. Graphics modes are kept only when they have a linear
        // framebuffer, one plane, and packed or direct colour.
        u16 depth;
        if (is_text(m))
            depth = 0;
        else if (is_lfb_graphics(m) && (m.MemoryModel == VBE_MODEL_PACKED || m.MemoryModel == VBE_MODEL_DIRECT) &&
                 m.NumberOfPlanes == 1)
            depth = m.BitsPerPixel;
        else
            continue;
        video_mode_entry* e = (video_mode_entry*)setup_heap_take(sizeof(video_mode_entry));
        *e = {(u16)(VESA_MODE_BASE + number), m.XResolution, m.YResolution, depth};
        count++;
    }
    return count;
}

int vesa_card_set_mode(const video_mode_entry* entry)
{
    // Undoes the listing offset: 0x318 becomes 0x118. The query is repeated because vbe_mode_info
    // may hold another mode by now.
    u16 number = (u16)(entry->mode - VESA_MODE_BASE);
    if (!query_mode(number))
        return -1;
    int graphic;
    if (is_text(vbe_mode_info)) {
        graphic = 0;
    } else if (is_lfb_graphics(vbe_mode_info)) {
        number |= VBE_USE_LFB;
        graphic = 1;
    } else {
        return -1;
    }

    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x4f02;
    in.bx = number;
    bios_int_call(0x10, &in, &out);
    if (out.ax != VBE_OK)
        return -1;

    // Updated only after the BIOS accepted the mode, so a failed set leaves the previous state
    // alone.
    graphics_mode_set = graphic;
    if (!graphic) {
        forced_cols = entry->x;
        forced_rows = entry->y;
        screen_dirty = 1;
        return 0;
    }
    // The text is gone for good in a graphics mode: nothing to restore.
    describe_framebuffer();
    return 0;
}
