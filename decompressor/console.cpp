#include "decompressor/console.h"

#include "decompressor/port_io.h"
#include "hw/hw.h"

u32 serial_console_base;

namespace {
constexpr u16 UART_TX = 0;
constexpr u16 UART_LSR = 5;
constexpr u8 UART_LSR_THRE = 0x20;
// A dead or absent UART costs this many status reads per byte, never a hang.
constexpr unsigned UART_POLL_LIMIT = 0xffff;
}  // namespace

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

void console_write(const char* text)
{
    if (serial_console_base) {
        for (const char* p = text; *p; p++) {
            if (*p == '\n')
                serial_write_char('\r');
            serial_write_char(*p);
        }
    }
    // The text screen joins the console with the screen driver.
}

void console_write_hex(u64 value)
{
    static const char digits[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) {
        char one[2] = {digits[(value >> shift) & 0xf], 0};
        console_write(one);
    }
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
