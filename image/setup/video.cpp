// Video mode selection: the current text screen is recorded and saved, the
// drivers list their modes, the loader's (or the menu's) mode is set, and
// the saved text comes back on the new screen.
#include "image/setup/video.h"

#include "decompressor/string.h"
#include "image/setup/bios.h"
#include "image/setup/far_copy.h"
#include "image/setup/format.h"
#include "image/setup/heap.h"
#include "image/setup/setup.h"

// Table order sets the menu's positions and the lookup order of set_video_mode. The last two
// fields give the numbers a driver takes without a listed entry: VESA 0x200-0x3ff, BIOS
// 0x100-0x17f, VGA none. Only BIOS is marked unsafe, so only the menu's scan probes it.
video_driver video_drivers[VIDEO_DRIVER_COUNT] = {
    {"VGA", vga_card_set_mode, vga_card_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vesa_card_set_mode, vesa_card_probe, nullptr, 0, 0, 0x200, 0x200},
    {"BIOS", bios_card_set_mode, bios_card_probe, nullptr, 0, 1, 0x100, 0x80},
};

screen_save screen_save_area;
u16 text_video_segment;
// Indexed by a driver's unsafe flag: whether that class has been probed.
u8 cards_probed[2];
int screen_dirty;
int adapter_type;
int forced_cols, forced_rows;
int graphics_mode_set;
u16 video_mode_recorded;

namespace {

constexpr u16 BDA_SEGMENT = 0;
constexpr u16 BDA_TEXT_COLUMNS = 0x44a;
constexpr u16 BDA_TEXT_ROWS_LESS_ONE = 0x484;
constexpr u16 BDA_FONT_HEIGHT = 0x485;

constexpr u16 COLOUR_TEXT_SEGMENT = 0xb800, MONO_TEXT_SEGMENT = 0xb000;
constexpr u8 MONO_TEXT_MODE = 7;
// Both text windows span 32 KiB: a restore never writes past it, whatever
// the mode's columns and rows claim.
constexpr u32 TEXT_WINDOW_BYTES = 0x8000;
constexpr u16 BLANK_CELL = 0x0720;  // a space, light grey on black

constexpr u8 CRTC_OVERFLOW = 0x07, CRTC_VERTICAL_DISPLAY_END = 0x12, CRTC_VERTICAL_SYNC_END = 0x11;
constexpr u8 CRTC_WRITE_PROTECT = 0x80;

void save_screen()
{
    const screen_info& si = setup_boot_params.screen_info;
    screen_save& s = screen_save_area;
    s.cols = si.orig_video_cols;
    s.rows = si.orig_video_lines;
    s.cursor_x = si.orig_x;
    s.cursor_y = si.orig_y;
    s.data = nullptr;
    int cells = s.cols * s.rows;
    // Copies only when the heap keeps 512 bytes beyond the copy: 80 x 25 is 2000 cells, so 4512
    // free bytes are needed and 4000 are taken. Otherwise data stays null and no restore follows.
    if (setup_heap_free() < (cells + 256) * 2)
        return;
    s.data = (u16*)setup_heap_take((u16)(cells * 2));
    far_copy_from(s.data, text_video_segment, 0, (u16)(cells * 2));
}

// Writes `count` blank cells at `offset`; returns the offset behind them.
u32 blank_cells(u32 offset, int count)
{
    static const u16 blanks[16] = {BLANK_CELL, BLANK_CELL, BLANK_CELL, BLANK_CELL, BLANK_CELL, BLANK_CELL,
                                   BLANK_CELL, BLANK_CELL, BLANK_CELL, BLANK_CELL, BLANK_CELL, BLANK_CELL,
                                   BLANK_CELL, BLANK_CELL, BLANK_CELL, BLANK_CELL};
    // Writes up to 16 cells per copy and stops at the window's end, dropping what does not fit:
    // offset 0x7ffc with 10 cells writes 2 and returns 0x8000.
    while (count > 0 && offset < TEXT_WINDOW_BYTES) {
        u32 n = count < 16 ? (u32)count : 16;
        if (n * 2 > TEXT_WINDOW_BYTES - offset)
            n = (TEXT_WINDOW_BYTES - offset) / 2;
        far_copy_to(text_video_segment, (u16)offset, blanks, (u16)(n * 2));
        offset += n * 2;
        count -= (int)n;
    }
    return offset;
}

void restore_screen()
{
    const screen_info& si = setup_boot_params.screen_info;
    screen_save& s = screen_save_area;
    int cols = si.orig_video_cols, rows = si.orig_video_lines;
    u32 dest = 0;
    const u16* src = s.data;
    // Each new row gets the first min(new, saved) cells of the matching saved row, then blanks to
    // its width. Rows past the saved height are all blank. src steps by the saved width, so a
    // narrower screen skips each row's tail.
    for (int r = 0; r < rows && dest < TEXT_WINDOW_BYTES; r++) {
        int fill = cols;
        if (r < s.rows) {
            u32 n = (u32)(cols < s.cols ? cols : s.cols);
            if (n * 2 > TEXT_WINDOW_BYTES - dest)
                n = (TEXT_WINDOW_BYTES - dest) / 2;
            far_copy_to(text_video_segment, (u16)dest, src, (u16)(n * 2));
            dest += n * 2;
            src += s.cols;
            fill = cols > s.cols ? cols - s.cols : 0;
        }
        dest = blank_cells(dest, fill);
    }

    // The saved cursor is clamped into the new screen before AH=02h moves it; save_cursor_state
    // then records where it landed.
    if (s.cursor_x >= cols)
        s.cursor_x = cols - 1;
    if (s.cursor_y >= rows)
        s.cursor_y = rows - 1;
    bios_regs regs;
    bios_regs_init(&regs);
    regs.ah = 0x02;
    regs.bh = 0;
    regs.dh = (u8)s.cursor_y;
    regs.dl = (u8)s.cursor_x;
    bios_int_call(0x10, &regs, nullptr);
    save_cursor_state();
}

// After a mode set with bit 15: the vertical display end from the font
// height and row count, for BIOSes that leave it at the mode's default.
void recompute_vertical_end()
{
    int font = (u8)bios_font_height();
    int rows = forced_rows ? forced_rows : bios_text_rows();
    // lines is the last scan line: 25 rows of a 16-line font give 399 (0x18f). Its low byte goes
    // to the display-end register, and bits 8 and 9 go to bits 1 and 6 of the overflow register,
    // which the 0xbd mask clears first.
    int lines = rows * font - 1;
    u16 port = vga_crtc_port();
    u8 v = vga_read_indexed(port, CRTC_VERTICAL_SYNC_END);
    // Clearing the write-protect bit lets the overflow register take the write below.
    vga_write_indexed((u8)(v & ~CRTC_WRITE_PROTECT), port, CRTC_VERTICAL_SYNC_END);
    vga_write_indexed((u8)lines, port, CRTC_VERTICAL_DISPLAY_END);
    v = vga_read_indexed(port, CRTC_OVERFLOW);
    v = (u8)((v & 0xbd) | ((lines >> 7) & 0x02) | ((lines >> 3) & 0x40));
    vga_write_indexed(v, port, CRTC_OVERFLOW);
}

// list_modes skips the same entries, so menu positions and lookup positions agree.
bool counts_for_positions(const video_mode_entry& e) { return e.x && e.y; }

}  // namespace

u16 bios_text_columns() { return far_read16(BDA_SEGMENT, BDA_TEXT_COLUMNS); }
int bios_text_rows() { return hw_far_read8(BDA_SEGMENT, BDA_TEXT_ROWS_LESS_ONE) + 1; }
u16 bios_font_height() { return far_read16(BDA_SEGMENT, BDA_FONT_HEIGHT); }

void save_cursor_state()
{
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x03;
    in.bh = 0;
    bios_int_call(0x10, &in, &out);
    screen_info& si = setup_boot_params.screen_info;
    si.orig_x = out.dl;
    si.orig_y = out.dh;
    // The cursor counts as hidden when bit 5 of its start line is set or the start lies past the
    // end.
    if ((out.ch & 0x20) || (out.ch & 0x1f) > (out.cl & 0x1f))
        si.flags |= 0x01;  // the cursor is hidden
}

void record_text_mode_params()
{
    screen_info& si = setup_boot_params.screen_info;
    save_cursor_state();
    bios_regs in, out;
    bios_regs_init(&in);
    in.ah = 0x0f;
    bios_int_call(0x10, &in, &out);
    // Bit 7 of the mode byte is masked off; mode 7 selects the monochrome window, any other the
    // colour one.
    si.orig_video_mode = out.al & 0x7f;
    si.orig_video_page = out.bh;
    text_video_segment = si.orig_video_mode == MONO_TEXT_MODE ? MONO_TEXT_SEGMENT : COLOUR_TEXT_SEGMENT;
    si.orig_video_points = bios_font_height();

    int cols = forced_cols ? forced_cols : bios_text_columns();
    int rows = forced_rows;
    // Forced values win. Otherwise the columns come from the BIOS data area, and so do the rows,
    // except on a CGA-class adapter, which gets 25.
    if (!rows)
        rows = adapter_type == ADAPTER_CGA ? 25 : bios_text_rows();
    si.orig_video_cols = (u8)cols;
    si.orig_video_lines = (u8)rows;
}

void store_display_edid() {}

void probe_video_cards(int unsafe)
{
    // Each class is probed at most once; a driver without a probe lists no modes.
    if (cards_probed[unsafe])
        return;
    cards_probed[unsafe] = 1;
    for (video_driver& d : video_drivers)
        if (d.unsafe == unsafe)
            d.mode_count = d.probe ? d.probe() : 0;
}

int video_mode_known(u16 mode)
{
    for (const video_driver& d : video_drivers)
        for (int i = 0; i < d.mode_count; i++)
            if (d.modes[i].mode == mode)
                return 1;
    return 0;
}

int set_video_mode(u16 mode)
{
    if (mode == VIDEO_MODE_CURRENT)
        return 0;
    u16 requested = mode == VIDEO_MODE_NORMAL ? VGA_MODE_80x25 : mode == VIDEO_MODE_EXTENDED ? VGA_MODE_8x8_FONT : mode;
    u16 wanted = requested & ~VIDEO_MODE_RECALC;

    const video_driver* driver = nullptr;
    const video_mode_entry* entry = nullptr;
    unsigned position = 0;
    for (const video_driver& d : video_drivers) {
        // The first entry in table order whose position, mode number or rows*256+columns equals
        // the wanted value is used. For example, 0x1950 matches an 80 x 25 entry by size.
        // Positions run on across drivers.
        for (int i = 0; i < d.mode_count && !entry; i++) {
            const video_mode_entry& e = d.modes[i];
            bool counts = counts_for_positions(e);
            if ((counts && wanted == position) || wanted == e.mode || wanted == (u32)e.y * 256 + e.x) {
                driver = &d;
                entry = &e;
            } else if (counts) {
                position++;
            }
        }
        if (entry)
            break;
    }

    video_mode_entry extra{wanted, 0, 0, 0};
    // With no listed match, a number inside a driver's extra range goes to that driver as a bare
    // entry, so 0x250 goes to VESA.
    if (!entry) {
        for (const video_driver& d : video_drivers)
            if (wanted >= d.extra_first && wanted < (u32)d.extra_first + d.extra_count) {
                driver = &d;
                entry = &extra;
                break;
            }
    }
    if (!entry)
        return -1;

    u16 number = entry->mode;
    int result = driver->set_mode(entry);
    if (result)
        return result;
    // The recalculation runs only after the driver succeeded. The recorded number is the entry's
    // own, without bit 15.
    if (requested & VIDEO_MODE_RECALC)
        recompute_vertical_end();
    video_mode_recorded = number;
    return 0;
}

void select_video_mode()
{
    boot_params* bp = &setup_boot_params;
    u16 mode = bp->hdr.vid_mode;
    // Rewinds the heap to where setup_main started it, so the saved screen and the probed lists
    // begin there.
    setup_heap_next = setup_end_offset();

    // Before any probe the adapter is unknown: the rows read 25 unless a
    // mode set forced them.
    if (!graphics_mode_set)
        record_text_mode_params();
    save_screen();
    probe_video_cards(0);

    for (;;) {
        if (mode == VIDEO_MODE_ASK)
            mode = video_mode_menu();
        // A number no driver takes is reported and the menu runs. The menu's time-out answer,
        // VIDEO_MODE_CURRENT, returns 0 here and ends the loop.
        if (set_video_mode(mode) == 0)
            break;
        printf("Undefined video mode number: %x\n", mode);
        mode = VIDEO_MODE_ASK;
    }
    // The kernel gets the number of the mode actually set; keeping the
    // BIOS's mode leaves the loader's field as it was.
    if (mode != VIDEO_MODE_CURRENT)
        bp->hdr.vid_mode = video_mode_recorded;

    store_display_edid();
    // The parameters are read again so boot_params and the restore describe the new text screen.
    if (!graphics_mode_set)
        record_text_mode_params();
    if (screen_dirty && !graphics_mode_set && screen_save_area.data)
        restore_screen();
}
