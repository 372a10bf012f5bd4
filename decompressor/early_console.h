// The early console: whether warnings and fatal stops also go to a serial
// port, chosen from "earlyprintk" or "console" on the kernel command line,
// and the programming of that port (a 16550-compatible UART).
#pragma once

#include "records/types.h"

// ttyS0 and ttyS1.
constexpr u16 SERIAL_PORT_TTYS0 = 0x3f8;
constexpr u16 SERIAL_PORT_TTYS1 = 0x2f8;
constexpr s32 SERIAL_DEFAULT_BAUD = 9600;
constexpr s32 UART_CLOCK_BAUD = 115200;  // the divisor is this / baud

// Programs the UART at port for baud (not 0), 8 data bits, no parity, one
// stop bit, and makes it the serial console.
void serial_port_init(u32 port, s32 baud);

// Reads the options and sets up the port they name, if any.
void early_console_init();
