/*
 * Sends each character to the BIOS teletype and, while serial_console_base is nonzero, also to the
 * UART at that port base after polling its transmit-empty bit.
 */
#include "image/setup/tty.h"

#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "hw/hw.h"
#include "image/setup/bios.h"

namespace {

constexpr u16 UART_LINE_STATUS = 5;
constexpr u8 UART_TRANSMIT_EMPTY = 0x20;
// A dead or missing UART slows the output down but never stops it.
constexpr u16 UART_MAX_POLLS = 0xffff;

void teletype(char c)
{
    bios_regs regs;
    bios_regs_init(&regs);
    regs.bx = 0x0007;  // page 0, colour 7 in graphics modes
    regs.cx = 1;
    regs.ah = 0x0e;
    regs.al = (u8)c;
    bios_int_call(0x10, &regs, nullptr);
}

void serial_out(char c)
{
    u16 base = (u16)serial_console_base;
    for (u16 polls = UART_MAX_POLLS; polls; polls--) {
        if (port_io_table.inb((u16)(base + UART_LINE_STATUS)) & UART_TRANSMIT_EMPTY)
            break;
        hw_pause();
    }
    port_io_table.outb((u8)c, base);
}

}  // namespace

void putchar(int c)
{
    // The recursive call sends the carriage return through both outputs before the line feed.
    if (c == '\n')
        putchar('\r');
    teletype((char)c);
    if (serial_console_base)
        serial_out((char)c);
}

void puts(const char* s)
{
    while (*s)
        putchar(*s++);
}
