// Video mode selection of the real-mode setup: the driver table, the mode
// lookup, the menu, and the text-screen bookkeeping around a mode change.
#pragma once

#include "records/types.h"

// Mode numbers the loader or the menu may carry.
constexpr u16 VIDEO_MODE_NORMAL = 0xffff;    // taken as 80 x 25
constexpr u16 VIDEO_MODE_EXTENDED = 0xfffe;  // taken as 80 x 50
constexpr u16 VIDEO_MODE_ASK = 0xfffd;       // run the menu
constexpr u16 VIDEO_MODE_CURRENT = 0x0f04;   // keep the mode the BIOS has
constexpr u16 VIDEO_MODE_RECALC = 0x8000;    // recompute the vertical display end

constexpr u16 VGA_MODE_80x25 = 0x0f00;
constexpr u16 VGA_MODE_8x8_FONT = 0x0f01;  // 80 x 50 (80 x 43 on an EGA)
constexpr u16 VGA_MODE_80x43 = 0x0f02;
constexpr u16 VGA_MODE_80x28 = 0x0f03;
constexpr u16 VGA_MODE_80x30 = 0x0f05;
constexpr u16 VGA_MODE_80x34 = 0x0f06;
constexpr u16 VGA_MODE_80x60 = 0x0f07;

struct video_mode_entry {
    u16 mode;
    u16 x;      // text columns, or width in pixels
    u16 y;      // text rows, or height in pixels
    u16 depth;  // 0 for a text mode, else bits per pixel
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_driver {
    const char* name;
    int (*set_mode)(const video_mode_entry* entry);
    int (*probe)();
    const video_mode_entry* modes;
    int mode_count;
    int unsafe;  // its probe may disturb the machine: only on request
    u16 extra_first;
    u16 extra_count;
};

constexpr unsigned VIDEO_DRIVER_COUNT = 3;
extern video_driver video_drivers[VIDEO_DRIVER_COUNT];
constexpr unsigned VIDEO_DRIVER_VGA = 0, VIDEO_DRIVER_VESA = 1, VIDEO_DRIVER_BIOS = 2;

struct screen_save {
    int cols, rows;
    int cursor_x, cursor_y;
    u16* data;  // null: nothing saved
};

extern screen_save screen_save_area;
extern u16 text_video_segment;
extern u8 cards_probed[2];
extern int screen_dirty;
extern int adapter_type;  // 0 CGA/MDA/HGC, 1 EGA, 2 VGA
extern int forced_cols, forced_rows;
extern int graphics_mode_set;

constexpr int ADAPTER_CGA = 0, ADAPTER_EGA = 1, ADAPTER_VGA = 2;

void select_video_mode();
int set_video_mode(u16 mode);
void probe_video_cards(int unsafe);
int video_mode_known(u16 mode);
void record_text_mode_params();
void save_cursor_state();
void store_display_edid();

// The number set_video_mode last recorded for the kernel's vid_mode.
extern u16 video_mode_recorded;

// The menu's answer: a mode number, VIDEO_MODE_CURRENT on a time-out.
u16 video_mode_menu();
int key_available();
int read_key();
void flush_keys();
int read_key_timeout();
u8 rtc_seconds();

// The BIOS data area's words about the text screen.
u16 bios_text_columns();
int bios_text_rows();
u16 bios_font_height();

// VGA text driver.
int vga_card_probe();
int vga_card_set_mode(const video_mode_entry* entry);
void vga_load_8x8_font();
void vga_load_8x14_font();
u16 vga_crtc_port();
void vga_set_480_lines();
void vga_write_vertical_end(int lines);
void vga_write_indexed(u8 value, u16 port, u8 index);
u8 vga_read_indexed(u16 port, u8 index);

// VESA and BIOS drivers.
int vesa_card_probe();
int vesa_card_set_mode(const video_mode_entry* entry);
int bios_card_probe();
int bios_card_set_mode(const video_mode_entry* entry);
int bios_set_video_mode(u8 mode);
