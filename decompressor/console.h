// Warnings and fatal stops of the decompressor: the serial console that the
// early console chose, and the text screen that boot_params describes.
// Until a stage sets these globals the console is silent.
#pragma once

#include "records/boot_params.h"
#include "records/types.h"

// I/O base of the serial console; 0 = no serial output.
extern u32 serial_console_base;

// Text screen: 0 columns or 0 lines = no screen.  The cursor is not kept
// here but in screen_info.orig_x/orig_y of active_boot_params, so that the
// kernel proper finds it where the decompressor left it.
extern s32 screen_cols;
extern s32 screen_lines;
extern u64 video_mem;  // physical address of the first cell
extern u16 crtc_port;  // CRT controller index port

constexpr u64 VIDEO_MEM_COLOUR = 0xb8000;
constexpr u64 VIDEO_MEM_MONO = 0xb0000;
constexpr u16 CRTC_PORT_COLOUR = 0x3d4;
constexpr u16 CRTC_PORT_MONO = 0x3b4;
constexpr u8 VIDEO_MODE_MONO = 7;

// Takes the text screen from what the loader or the real-mode setup left in
// screen_info: mode 7 is monochrome text, anything else colour text.
void console_use_screen(const screen_info* si);

void serial_write_char(int c);
void screen_scroll();
void console_write(const char* text);
void console_write_hex(u64 value);
// The 16 lower-case hexadecimal digits console_write_hex writes, and a zero
// byte, into `out`.
void hex_digits(u64 value, char out[17]);
void print_warning(const char* message);
[[noreturn]] void halt_with_message(const char* message);
