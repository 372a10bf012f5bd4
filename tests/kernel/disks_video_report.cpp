/*
 * Prints boot-time disk and video facts as key=value lines through the report helpers, and paints
 * a test pattern into a linear framebuffer. report_disks prints the raw EDD entry count, then one
 * line per entry up to the count boot_params_edd_count gives, then every MBR-signature slot.
 * report_screen_info prints the screen_info fields, a count of its nonzero bytes and four words
 * read from the BIOS data area at 0x400. paint_framebuffer colours each pixel with pattern_at and
 * packs it with field according to screen_info's channel sizes and positions.
 */
#include "tests/kernel/report.h"

namespace {

// Writes the prefix of an indexed key: key_index("edd", 2) gives "edd.2=".
void key_index(const char* key, unsigned i)
{
    put(key);
    put(".");
    put_dec(i);
    put("=");
}

// The pattern: the screen in four quadrants, red, green, blue and white,
// each with a black 16-pixel border at the screen's edge.
struct rgb {
    u8 r, g, b;
};

rgb pattern_at(unsigned x, unsigned y, unsigned width, unsigned height)
{
    if (x < 16 || y < 16 || x >= width - 16 || y >= height - 16)
        return {0, 0, 0};
    // Quadrants: top left red, top right green, bottom left blue, bottom right white.
    bool right = x >= width / 2, lower = y >= height / 2;
    if (!lower)
        return right ? rgb{0, 255, 0} : rgb{255, 0, 0};
    return right ? rgb{255, 255, 255} : rgb{0, 0, 255};
}

u32 field(u8 value, u8 size, u8 pos)
{
    if (!size)
        return 0;
    // Keeps the top `size` bits of the 8-bit value (at most 8) at bit `pos`: value 255, size 5,
    // pos 11 gives 31 << 11 = 0xf800; a channel of size 0 adds nothing.
    return (u32)(value >> (8 - (size > 8 ? 8 : size))) << pos;
}

}  // namespace

void report_disks(const boot_params* bp)
{
    // The raw entries field is printed as given, while the loop runs only over the count the
    // helper returns.
    unsigned n = boot_params_edd_count(bp);
    key_hex("edd_entries", bp->eddbuf_entries);
    for (unsigned i = 0; i < n; i++) {
        const edd_info& e = bp->eddbuf[i];
        key_index("edd", i);
        put_hex(e.device);
        put(",");
        put_hex(e.version);
        put(",");
        put_hex(e.interface_support);
        put(",");
        put_dec(e.legacy_max_cylinder);
        put(",");
        put_dec(e.legacy_max_head);
        put(",");
        put_dec(e.legacy_sectors_per_track);
        put(",");
        put_hex(e.params.length);
        put(",");
        put_dec(e.params.number_of_sectors);
        put(",");
        put_dec(e.params.bytes_per_sector);
        put("\n");
    }
    key_hex("edd_mbr_sig_entries", bp->edd_mbr_sig_buf_entries);
    // Every slot of the signature buffer is printed, whatever edd_mbr_sig_buf_entries says.
    for (unsigned i = 0; i < sizeof bp->edd_mbr_sig_buffer / sizeof bp->edd_mbr_sig_buffer[0]; i++) {
        key_index("edd_mbr_sig", i);
        put_hex(bp->edd_mbr_sig_buffer[i]);
        put("\n");
    }
}

void report_screen_info(const boot_params* bp)
{
    const screen_info& si = bp->screen_info;
    key_hex("vid_mode", bp->hdr.vid_mode);
    key_hex("si.orig_video_mode", si.orig_video_mode);
    key_hex("si.orig_video_cols", si.orig_video_cols);
    key_hex("si.orig_video_lines", si.orig_video_lines);
    key_hex("si.orig_video_points", si.orig_video_points);
    key_hex("si.orig_video_isVGA", si.orig_video_isVGA);
    key_hex("si.orig_video_ega_bx", si.orig_video_ega_bx);
    key_hex("si.flags", si.flags);
    key_hex("si.lfb_width", si.lfb_width);
    key_hex("si.lfb_height", si.lfb_height);
    key_hex("si.lfb_depth", si.lfb_depth);
    key_hex("si.lfb_base", si.lfb_base);
    key_hex("si.ext_lfb_base", si.ext_lfb_base);
    key_hex("si.capabilities", si.capabilities);
    key_hex("si.lfb_size", si.lfb_size);
    key_hex("si.lfb_linelength", si.lfb_linelength);
    // Eight one-byte sizes and positions packed into one value, red size in the top byte and
    // reserved position in the lowest.
    key_hex("si.colours", (u64)si.red_size << 56 | (u64)si.red_pos << 48 | (u64)si.green_size << 40 |
                              (u64)si.green_pos << 32 | (u64)si.blue_size << 24 | (u64)si.blue_pos << 16 |
                              (u64)si.rsvd_size << 8 | si.rsvd_pos);
    key_hex("si.pages", si.pages);
    key_hex("si.vesapm", (u32)si.vesapm_seg << 16 | si.vesapm_off);
    unsigned nonzero = 0;
    // Counts over the whole struct, fields not printed above included.
    for (unsigned i = 0; i < sizeof si; i++)
        nonzero += ((const u8*)&si)[i] != 0;
    key_hex("si.nonzero_bytes", nonzero);
    // The BIOS data area as the BIOS left it (the identity map reaches it).
    u64 bda_address = 0x400;
    asm("" : "+r"(bda_address));  // a fixed address the compiler cannot see an object behind
    const u8* bda = (const u8*)(uintptr_t)bda_address;
    key_hex("bda.columns", bda[0x4a] | bda[0x4b] << 8);
    // The byte at 0x84 holds rows minus one.
    key_hex("bda.rows", bda[0x84] + 1);
    key_hex("bda.font_height", bda[0x85] | bda[0x86] << 8);
    key_hex("bda.kbd_flags", bda[0x17]);  // what int 16h AH=02h answers
}

void paint_framebuffer(const boot_params* bp)
{
    const screen_info& si = bp->screen_info;
    if (si.orig_video_isVGA != SCREEN_TYPE_VESA_LFB && si.orig_video_isVGA != SCREEN_TYPE_EFI_FB)
        return;
    // Depth rounded up to whole bytes: 15 gives 2, 24 gives 3; only 2 to 4 bytes per pixel are
    // painted.
    unsigned bytes = (si.lfb_depth + 7) / 8;
    if (!si.lfb_base || !si.lfb_width || !si.lfb_height || bytes < 2 || bytes > 4 ||
        si.lfb_linelength < si.lfb_width * bytes)
        return;
    u8* base = (u8*)(uintptr_t)si.lfb_base;
    for (unsigned y = 0; y < si.lfb_height; y++) {
        // The 64-bit cast keeps y times the line length from wrapping at 32 bits.
        u8* line = base + (u64)y * si.lfb_linelength;
        for (unsigned x = 0; x < si.lfb_width; x++) {
            rgb c = pattern_at(x, y, si.lfb_width, si.lfb_height);
            u32 v = field(c.r, si.red_size, si.red_pos) | field(c.g, si.green_size, si.green_pos) |
                    field(c.b, si.blue_size, si.blue_pos);
            // The packed pixel is stored low byte first.
            for (unsigned b = 0; b < bytes; b++)
                line[x * bytes + b] = (u8)(v >> (8 * b));
        }
    }
    put("framebuffer=painted\n");
}
