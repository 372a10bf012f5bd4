// The early console against a 16550: on the host the fake UART, in the
// guests QEMU's own COM1.  Each case hands early_console_init a command line
// and reads the divisor back from the UART itself.
#include "decompressor/active_boot_params.h"
#include "decompressor/console.h"
#include "decompressor/early_console.h"
#include "decompressor/port_io.h"
#include "hw/hw.h"
#include "tests/cases/case_sink.h"

namespace {

constexpr const char* SUITE = "early_console";
constexpr u16 COM1 = 0x3f8;

struct uart_case {
    const char* name;
    const char* line;
    u32 base;          // serial console afterwards; 0 = none
    unsigned divisor;  // read back from COM1 afterwards
};

// In order: each case starts from the divisor the one before left behind.
const uart_case uart_cases[] = {
    {"console io port with rate", "console=uart8250,io,0x3f8,115200", COM1, 1},
    {"console without rate keeps the running rate", "console=uart,io,0x3f8", COM1, 1},
    {"earlyprintk serial defaults to 9600", "earlyprintk=serial", COM1, 12},
    {"console without rate keeps 9600", "quiet console=uart,io,1016", COM1, 12},
    {"earlyprintk ttyS0 with rate", "earlyprintk=ttyS0,57600", COM1, 2},
    {"vga names no port", "earlyprintk=vga", 0, 2},
    {"mmio uart is not served", "console=uart8250,mmio,0x3f8,9600", 0, 2},
    {"bare ttyS takes the default rate", "earlyprintk=serial,ttyS", COM1, 12},
};

unsigned read_divisor(u16 base)
{
    u8 lcr = port_io_table.inb((u16)(base + 3));
    port_io_table.outb((u8)(lcr | 0x80), (u16)(base + 3));
    unsigned divisor = port_io_table.inb(base) | port_io_table.inb((u16)(base + 1)) << 8;
    port_io_table.outb(lcr, (u16)(base + 3));
    return divisor;
}

}  // namespace

void early_console_cases_run(const case_sink* sink)
{
    // The runner may print through these; they come back afterwards.
    port_io_use_defaults();
    u32 saved_base = serial_console_base;
    boot_params* saved_params = active_boot_params;
    unsigned saved_divisor = read_divisor(COM1);

    static boot_params params;
    for (const auto& c : uart_cases) {
        params = {};
        u64 line = hw_data_address(c.line);
        params.hdr.cmd_line_ptr = (u32)line;
        params.ext_cmd_line_ptr = (u32)(line >> 32);
        active_boot_params = &params;
        serial_console_base = 0;
        early_console_init();
        bool ok = serial_console_base == c.base && read_divisor(COM1) == c.divisor &&
                  (port_io_table.inb(COM1 + 3) & 0xff) == 0x03;
        active_boot_params = saved_params;
        serial_console_base = saved_base;
        case_report(sink, SUITE, c.name, ok);
    }

    serial_port_init(COM1, (s32)(115200 / (saved_divisor ? saved_divisor : 12)));
    serial_console_base = saved_base;
}
