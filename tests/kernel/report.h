// The test kernel's report: key=value lines on COM1.
#pragma once

#include "records/boot_params.h"

constexpr u16 COM1 = 0x3f8;

void outb(u8 value, u16 port);
u8 inb(u16 port);
void put_char(char c);
void put(const char* s);
void put_hex(u64 v);
void put_dec(u64 v);
void key_hex(const char* key, u64 v);

// What the real-mode setup found about the disks: the EDD records and the
// first-sector signature slots.
void report_disks(const boot_params* bp);
// The display record as handed over, and the BIOS data area's own view of
// the text screen.
void report_screen_info(const boot_params* bp);
// Paints a fixed pattern through a linear framebuffer that screen_info
// describes, so that a screen dump from outside shows whether the
// description is right.
void paint_framebuffer(const boot_params* bp);
