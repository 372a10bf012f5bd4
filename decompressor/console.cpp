#include "decompressor/console.h"

#include "decompressor/active_boot_params.h"
#include "decompressor/port_io.h"
#include "decompressor/string.h"
#include "hw/hw.h"

// 0 until the early console chooses a port.
u32 serial_console_base;
s32 screen_cols;
s32 screen_lines;
u64 video_mem;
u16 crtc_port;

namespace {

constexpr u16 UART_TX = 0;
constexpr u16 UART_LSR = 5;
constexpr u8 UART_LSR_THRE = 0x20;
// A dead or absent UART costs this many status reads per byte, never a hang.
constexpr unsigned UART_POLL_LIMIT = 0xffff;

constexpr u8 CRTC_CURSOR_HIGH = 0x0e;
constexpr u8 CRTC_CURSOR_LOW = 0x0f;

// The geometry comes from the loader.  Text memory is a 32 KiB window, and
// the cursor is stored in two 8-bit fields, so a larger screen would write
// past the window and a cursor beyond 255 could not be kept.
constexpr u32 TEXT_WINDOW_BYTES = 0x8000;
constexpr u32 CURSOR_FIELD_LIMIT = 256;

struct text_screen {
    u8* cells;  // character byte of cell i at cells[2 * i]
    u32 cols;
    u32 lines;
};

// The screen as it may safely be written, or false when there is none.
bool text_screen_get(text_screen* s)
{
    if (screen_cols <= 0 || screen_lines <= 0 || !active_boot_params)
        return false;
    u32 cols = (u32)screen_cols < CURSOR_FIELD_LIMIT ? (u32)screen_cols : CURSOR_FIELD_LIMIT;
    u32 lines = (u32)screen_lines < CURSOR_FIELD_LIMIT ? (u32)screen_lines : CURSOR_FIELD_LIMIT;
    u32 fit = TEXT_WINDOW_BYTES / 2 / cols;
    if (lines > fit)
        lines = fit;
    void* cells = hw_phys_ptr_rw(video_mem, 2 * (u64)cols * lines);
    if (!cells)
        return false;
    *s = {static_cast<u8*>(cells), cols, lines};
    return true;
}

void text_screen_scroll(const text_screen& s)
{
    memmove(s.cells, s.cells + 2 * s.cols, 2 * s.cols * (s.lines - 1));
    u8* last = s.cells + 2 * s.cols * (s.lines - 1);
    for (u32 x = 0; x < s.cols; x++)
        last[2 * x] = ' ';
}

void text_screen_write(const text_screen& s, const char* text)
{
    screen_info& si = active_boot_params->screen_info;
    u32 x = si.orig_x < s.cols ? si.orig_x : s.cols - 1;
    u32 y = si.orig_y < s.lines ? si.orig_y : s.lines - 1;

    for (const char* p = text; *p; p++) {
        bool new_line = *p == '\n';
        if (!new_line) {
            s.cells[2 * (y * s.cols + x)] = (u8)*p;
            new_line = ++x == s.cols;
        }
        if (new_line) {
            x = 0;
            if (y + 1 < s.lines)
                y++;
            else
                text_screen_scroll(s);
        }
    }

    si.orig_x = (u8)x;
    si.orig_y = (u8)y;

    u32 pos = y * s.cols + x;
    port_io_table.outb(CRTC_CURSOR_HIGH, crtc_port);
    port_io_table.outb((u8)(pos >> 8), (u16)(crtc_port + 1));
    port_io_table.outb(CRTC_CURSOR_LOW, crtc_port);
    port_io_table.outb((u8)pos, (u16)(crtc_port + 1));
}

}  // namespace

void console_use_screen(const screen_info* si)
{
    bool mono = si->orig_video_mode == VIDEO_MODE_MONO;
    video_mem = mono ? VIDEO_MEM_MONO : VIDEO_MEM_COLOUR;
    crtc_port = mono ? CRTC_PORT_MONO : CRTC_PORT_COLOUR;
    screen_lines = si->orig_video_lines;
    screen_cols = si->orig_video_cols;
}

void serial_write_char(int c)
{
    u16 base = (u16)serial_console_base;
    for (unsigned polls = 0; polls < UART_POLL_LIMIT; polls++) {
        if (port_io_table.inb((u16)(base + UART_LSR)) & UART_LSR_THRE)
            break;
        hw_pause();
    }
    port_io_table.outb((u8)c, (u16)(base + UART_TX));
}

void screen_scroll()
{
    text_screen s;
    if (text_screen_get(&s))
        text_screen_scroll(s);
}

void console_write(const char* text)
{
    if (serial_console_base) {
        for (const char* p = text; *p; p++) {
            if (*p == '\n')
                serial_write_char('\r');
            serial_write_char(*p);
        }
    }
    text_screen s;
    if (text_screen_get(&s))
        text_screen_write(s, text);
}

void hex_digits(u64 value, char out[17])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++)
        out[i] = digits[(value >> (60 - 4 * i)) & 0xf];
    out[16] = 0;
}

void console_write_hex(u64 value)
{
    char text[17];
    hex_digits(value, text);
    console_write(text);
}

void print_warning(const char* message)
{
    console_write("\n\n");
    console_write(message);
    console_write("\n\n");
}

void halt_with_message(const char* message)
{
    print_warning(message);
    console_write(" -- System halted");
    hw_halt_forever();
}
