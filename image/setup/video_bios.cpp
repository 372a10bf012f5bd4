// The BIOS driver: the BIOS's own mode numbers 0x14-0x7f, tried one after
// the other on request, kept when they turn out to be text modes.
#include "image/setup/bios.h"
#include "image/setup/heap.h"
#include "image/setup/setup.h"
#include "image/setup/video.h"

namespace {

constexpr u16 BIOS_MODE_BASE = 0x100;
constexpr u16 FIRST_PROBED = 0x114, LAST_PROBED = 0x17f;
constexpr u16 ATTRIBUTE_CONTROLLER = 0x3c0, GRAPHICS_CONTROLLER = 0x3ce;
constexpr u8 ATTR_MODE_CONTROL = 0x10, GFX_MISC = 0x06, CRTC_CURSOR_END = 0x0f;
constexpr u8 GRAPHICS_BIT = 0x01;

void set_bios_mode(u8 mode)
{
    bios_regs regs;
    bios_regs_init(&regs);
    regs.ah = 0x00;
    regs.al = mode;
    bios_int_call(0x10, &regs, nullptr);
}

}  // namespace

int bios_set_video_mode(u8 mode)
{
    set_bios_mode(mode);
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x0f;
    bios_int_call(0x10, &in, &out);
    // Whether the mode took or not, the screen's contents are gone.
    screen_dirty = 1;
    u8 now = out.al & 0x7f;
    // The mode counts as set only when AH=0Fh reads it back. Otherwise the mode in boot_params is
    // set again if the BIOS left a different one, and -1 is returned.
    if (now == mode)
        return 0;
    u8 before = setup_boot_params.screen_info.orig_video_mode;
    if (now != before)
        set_bios_mode(before);
    return -1;
}

int bios_card_set_mode(const video_mode_entry* entry) { return bios_set_video_mode((u8)entry->mode); }

int bios_card_probe()
{
    if (adapter_type != ADAPTER_EGA && adapter_type != ADAPTER_VGA)
        return 0;
    u8 saved = setup_boot_params.screen_info.orig_video_mode;
    u16 crtc = vga_crtc_port();
    // The list begins at the aligned heap position and grows by one entry per kept mode. It stops
    // when the heap cannot hold another entry.
    video_mode_entry* list = (video_mode_entry*)setup_heap_align();
    video_drivers[VIDEO_DRIVER_BIOS].modes = list;

    int count = 0;
    for (u16 m = FIRST_PROBED; m <= LAST_PROBED; m++) {
        if (setup_heap_free() < (int)sizeof(video_mode_entry))
            break;
        // Numbers 0x114-0x17f stand for BIOS modes 0x14-0x7f. Modes already listed by another
        // driver, or that the BIOS refuses, are skipped.
        if (video_mode_known(m) || bios_set_video_mode((u8)(m - BIOS_MODE_BASE)))
            continue;
        u8 attr = vga_read_indexed(ATTRIBUTE_CONTROLLER, ATTR_MODE_CONTROL);
        u8 gfx = vga_read_indexed(GRAPHICS_CONTROLLER, GFX_MISC);
        u8 cursor = vga_read_indexed(crtc, CRTC_CURSOR_END);
        // A mode is kept only as text: neither controller's graphics bit set and a cursor-end
        // register of 0. Its size then comes from the BIOS data area.
        if ((attr & GRAPHICS_BIT) || (gfx & GRAPHICS_BIT) || cursor != 0)
            continue;
        video_mode_entry* e = (video_mode_entry*)setup_heap_take(sizeof(video_mode_entry));
        *e = {m, bios_text_columns(), (u16)bios_text_rows(), 0};
        count++;
    }
    // Returns to the mode the setup found, since each trial left the screen in another.
    bios_set_video_mode(saved);
    return count;
}
