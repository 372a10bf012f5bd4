#include "decompressor/early_console.h"

#include "decompressor/active_boot_params.h"
#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/number.h"
#include "decompressor/port_io.h"
#include "decompressor/string.h"

#if defined(BOOT_FLAVOUR_REALMODE)
// The real-mode build carries no screen console, so the serial console's
// base lives here; the 64-bit stages and the host have it in console.cpp.
u32 serial_console_base;
#endif

namespace {

// UART registers, as offsets from the base.
constexpr u16 UART_TX_DLL = 0;  // transmit; divisor low byte while the latch is open
constexpr u16 UART_IER_DLM = 1;  // interrupt enable; divisor high byte while open
constexpr u16 UART_FCR = 2;
constexpr u16 UART_LCR = 3;
constexpr u16 UART_MCR = 4;
constexpr u8 LCR_8N1 = 0x03;
constexpr u8 LCR_DLAB = 0x80;
constexpr u8 MCR_DTR_RTS = 0x03;

// A UART's eight registers must lie inside the 16-bit port space.  A larger
// number would wrap onto unrelated devices (the DMA controller sits at 0),
// so it names no port, like 0.
constexpr u32 SERIAL_PORT_LAST_BASE = 0x10000 - 8;

constexpr int EARLYPRINTK_BUFFER = 32;
constexpr int CONSOLE_BUFFER = 64;

u16 reg(u32 base, u16 offset) { return (u16)(base + offset); }

// The value of option into buffer; -1 when absent.  The buffer is cleared
// first: the parser below looks one byte past some keywords ("ttyS"), and
// that byte must be the value's terminator, not what an earlier use left.
int option_value(const char* option, char* buffer, int size)
{
    memset(buffer, 0, (boot_count)size);
#if defined(BOOT_FLAVOUR_REALMODE)
    // Real mode reaches the first MiB only.
    u32 address = active_boot_params->hdr.cmd_line_ptr;
    if (address >= CMDLINE_REALMODE_LIMIT)
        return -1;
    return cmdline_scan_value(address, option, buffer, size);
#else
    return cmdline_option_value(option, buffer, size);
#endif
}

bool starts_with(const char* s, const char* prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

// Low 32 bits of a number; *end receives the first byte not used.
u32 read_number(const char* text, unsigned base, const char** end)
{
    char* stop;
    u32 v = (u32)simple_strtoull(text, &stop, base);
    *end = stop;
    return v;
}

// "earlyprintk": serial[,0xPORT|,ttySn][,baud] or [,]ttySn[,baud].
void earlyprintk_setup()
{
    char b[EARLYPRINTK_BUFFER];
    if (option_value("earlyprintk", b, sizeof b) <= 0)
        return;

    u32 port = 0;
    int i = 0;
    const char* end;
    bool explicit_port = false;
    if (starts_with(b, "serial")) {
        port = SERIAL_PORT_TTYS0;
        i = 6;
        if (b[6] == ',') {
            i = 7;
            if (starts_with(b + 7, "0x")) {
                explicit_port = true;
                u32 p = read_number(b + 7, 16, &end);
                if (p != 0 && end != b + 7) {
                    port = p;
                    i = (int)(end - b);
                }
            }
        }
    } else if (b[0] == ',') {
        i = 1;
    }
    if (!explicit_port && starts_with(b + i, "ttyS")) {
        port = b[i + 4] == '1' ? SERIAL_PORT_TTYS1 : SERIAL_PORT_TTYS0;
        i += 5;
    }

    if (b[i] == ',')
        i++;
    s32 baud = (s32)read_number(b + i, 0, &end);
    if (baud == 0 || end == b + i)
        baud = SERIAL_DEFAULT_BAUD;

    if (port != 0 && port <= SERIAL_PORT_LAST_BASE)
        serial_port_init(port, baud);
}

// The rate the UART already runs at, from its divisor latch.
s32 probe_baud(u32 port)
{
    u8 c = port_io_table.inb(reg(port, UART_LCR));
    port_io_table.outb((u8)(c | LCR_DLAB), reg(port, UART_LCR));
    u8 low = port_io_table.inb(reg(port, UART_TX_DLL));
    u8 high = port_io_table.inb(reg(port, UART_IER_DLM));
    port_io_table.outb(c, reg(port, UART_LCR));
    u32 divisor = high * 256u + low;
    return divisor ? (s32)((u32)UART_CLOCK_BAUD / divisor) : SERIAL_DEFAULT_BAUD;
}

// "console": uart8250,io,PORT[,baud] or uart,io,PORT[,baud].
void console_option_setup()
{
    char b[CONSOLE_BUFFER];
    if (option_value("console", b, sizeof b) <= 0)
        return;

    const char* start;
    if (starts_with(b, "uart8250,io,"))
        start = b + 12;
    else if (starts_with(b, "uart,io,"))
        start = b + 8;
    else
        return;

    const char* end;
    u32 port = read_number(start, 0, &end);
    if (port == 0 || port > SERIAL_PORT_LAST_BASE)
        return;

    s32 baud;
    if (*end == ',') {
        baud = (s32)read_number(end + 1, 0, &end);
        if (baud == 0)
            baud = SERIAL_DEFAULT_BAUD;
    } else {
        baud = probe_baud(port);
    }
    serial_port_init(port, baud);
}

}  // namespace

void serial_port_init(u32 port, s32 baud)
{
    port_io_table.outb(LCR_8N1, reg(port, UART_LCR));
    port_io_table.outb(0x00, reg(port, UART_IER_DLM));
    port_io_table.outb(0x00, reg(port, UART_FCR));
    port_io_table.outb(MCR_DTR_RTS, reg(port, UART_MCR));

    s32 divisor = UART_CLOCK_BAUD / baud;
    u8 c = port_io_table.inb(reg(port, UART_LCR));
    port_io_table.outb((u8)(c | LCR_DLAB), reg(port, UART_LCR));
    port_io_table.outb((u8)divisor, reg(port, UART_TX_DLL));
    port_io_table.outb((u8)(divisor >> 8), reg(port, UART_IER_DLM));
    port_io_table.outb((u8)(c & ~LCR_DLAB), reg(port, UART_LCR));

    serial_console_base = port;
}

void early_console_init()
{
    earlyprintk_setup();
    if (serial_console_base == 0)
        console_option_setup();
}
