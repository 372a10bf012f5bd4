// The VGA text driver: which adapter the PC has, its 80-column text modes,
// and the register routines the other drivers share.
#include "decompressor/port_io.h"
#include "image/setup/bios.h"
#include "image/setup/setup.h"
#include "image/setup/video.h"

namespace {

constexpr video_mode_entry vga_modes[] = {
    {VGA_MODE_80x25, 80, 25, 0}, {VGA_MODE_8x8_FONT, 80, 50, 0}, {VGA_MODE_80x43, 80, 43, 0},
    {VGA_MODE_80x28, 80, 28, 0}, {VGA_MODE_80x30, 80, 30, 0},    {VGA_MODE_80x34, 80, 34, 0},
    {VGA_MODE_80x60, 80, 60, 0},
};
constexpr video_mode_entry ega_modes[] = {{VGA_MODE_80x25, 80, 25, 0}, {VGA_MODE_8x8_FONT, 80, 43, 0}};
constexpr video_mode_entry cga_modes[] = {{VGA_MODE_80x25, 80, 25, 0}};

constexpr u16 MISC_OUTPUT_READ = 0x3cc, MISC_OUTPUT_WRITE = 0x3c2;
constexpr u8 MISC_COLOUR_ADDRESSING = 0x01;

void video_bios(u16 ax, u8 bl)
{
    bios_regs regs;
    bios_regs_init(&regs);
    regs.ax = ax;
    regs.bl = bl;
    bios_int_call(0x10, &regs, nullptr);
}

void set_cursor_lines(u16 cx)
{
    bios_regs regs;
    bios_regs_init(&regs);
    regs.ah = 0x01;
    regs.cx = cx;
    bios_int_call(0x10, &regs, nullptr);
}

}  // namespace

u16 vga_crtc_port() { return (port_io_table.inb(MISC_OUTPUT_READ) & MISC_COLOUR_ADDRESSING) ? 0x3d4 : 0x3b4; }

void vga_write_indexed(u8 value, u16 port, u8 index) { port_io_table.outw((u16)(value << 8 | index), port); }

u8 vga_read_indexed(u16 port, u8 index)
{
    port_io_table.outb(index, port);
    return port_io_table.inb((u16)(port + 1));
}

int vga_card_probe()
{
    screen_info& si = setup_boot_params.screen_info;
    bios_regs in, out;
    bios_regs_init(&in);
    in.ax = 0x1200;
    in.bl = 0x10;
    bios_int_call(0x10, &in, &out);
    si.orig_video_ega_bx = out.bx;
    if (out.bl == 0x10) {
        adapter_type = ADAPTER_CGA;
    } else {
        bios_regs_init(&in);
        in.ax = 0x1a00;
        bios_int_call(0x10, &in, &out);
        if (out.al == 0x1a) {
            adapter_type = ADAPTER_VGA;
            si.orig_video_isVGA = SCREEN_TYPE_VGA;
        } else {
            adapter_type = ADAPTER_EGA;
        }
    }

    video_driver& d = video_drivers[VIDEO_DRIVER_VGA];
    switch (adapter_type) {
    case ADAPTER_VGA:
        d.name = "VGA";
        d.modes = vga_modes;
        return sizeof vga_modes / sizeof vga_modes[0];
    case ADAPTER_EGA:
        d.name = "EGA";
        d.modes = ega_modes;
        return sizeof ega_modes / sizeof ega_modes[0];
    default:
        d.name = "CGA/MDA/HGC";
        d.modes = cga_modes;
        return sizeof cga_modes / sizeof cga_modes[0];
    }
}

void vga_load_8x8_font()
{
    video_bios(0x1112, 0x00);
    video_bios(0x1200, 0x20);  // the alternate print-screen routine
    video_bios(0x1201, 0x34);  // cursor emulation off
    set_cursor_lines(0x0607);
}

void vga_load_8x14_font()
{
    video_bios(0x1111, 0x00);
    video_bios(0x1201, 0x34);
    set_cursor_lines(0x0b0c);
}

void vga_set_480_lines()
{
    static constexpr u8 timing[][2] = {
        {0x11, 0x0c},  // vertical sync end; clears the protection of registers 0-7
        {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea}, {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04},
    };
    u16 port = vga_crtc_port();
    for (const auto& r : timing)
        vga_write_indexed(r[1], port, r[0]);
    u8 misc = port_io_table.inb(MISC_OUTPUT_READ);
    port_io_table.outb((u8)((misc & 0x0d) | 0xe2), MISC_OUTPUT_WRITE);
}

void vga_write_vertical_end(int lines)
{
    u16 port = vga_crtc_port();
    vga_write_indexed(0x3e, port, 0x07);
    vga_write_indexed((u8)(lines - 1), port, 0x12);
}

int vga_card_set_mode(const video_mode_entry* entry)
{
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x0f;
    bios_int_call(0x10, &in, &out);
    // Setting the text mode again clears the screen; a monochrome screen
    // stays monochrome.
    video_bios(out.al == 7 ? 0x0007 : 0x0003, 0);

    screen_dirty = 1;
    forced_cols = entry->x;
    // The BIOS counts the rows of what it sets up itself, font and scan
    // lines: those are what the screen shows, even when it ignored a
    // request (80 x 43 on a BIOS that keeps 400 lines shows 50 rows).  Only
    // the 480-line modes, whose timing is written here behind the BIOS's
    // back, keep the rows of the list.
    forced_rows = entry->mode >= VGA_MODE_80x30 ? entry->y : 0;

    switch (entry->mode) {
    case VGA_MODE_8x8_FONT:
        vga_load_8x8_font();
        break;
    case VGA_MODE_80x43:
        video_bios(0x1201, 0x30);  // 350 scan lines
        video_bios(0x0003, 0);
        vga_load_8x8_font();
        break;
    case VGA_MODE_80x28:
        vga_load_8x14_font();
        break;
    case VGA_MODE_80x30:
        vga_set_480_lines();
        vga_write_vertical_end(480);
        break;
    case VGA_MODE_80x34:
        vga_set_480_lines();
        vga_load_8x14_font();
        vga_write_vertical_end(476);
        break;
    case VGA_MODE_80x60:
        vga_set_480_lines();
        vga_load_8x8_font();
        vga_write_vertical_end(480);
        break;
    default:
        break;
    }
    return 0;
}
