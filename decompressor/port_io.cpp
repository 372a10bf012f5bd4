/*
 * Fills the shared port table with the plain IN/OUT wrappers; its pointers stay null until
 * port_io_use_defaults runs.
 */
#include "decompressor/port_io.h"

#include "hw/hw.h"

port_io_ops port_io_table;

u8 port_inb(u16 port) { return hw_inb(port); }
void port_outb(u8 value, u16 port) { hw_outb(value, port); }
void port_outw(u16 value, u16 port) { hw_outw(value, port); }

void port_io_use_defaults()
{
    port_io_table.inb = port_inb;
    port_io_table.outb = port_outb;
    port_io_table.outw = port_outw;
}
