// Warnings and fatal stops of the decompressor, on the serial console.
#pragma once

#include "records/types.h"

// I/O base of the serial console; 0 = no serial output.
extern u32 serial_console_base;

void serial_write_char(int c);
void console_write(const char* text);
void console_write_hex(u64 value);
void print_warning(const char* message);
[[noreturn]] void halt_with_message(const char* message);
