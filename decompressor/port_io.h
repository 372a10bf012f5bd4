// All port accesses of the console and the timer go through this table, so
// that a confidential guest can swap the instructions for hypervisor calls
// without touching any caller.
#pragma once

#include "records/types.h"

struct port_io_ops {
    u8 (*inb)(u16 port);
    void (*outb)(u8 value, u16 port);
    void (*outw)(u16 value, u16 port);
};

extern port_io_ops port_io_table;

// The plain IN and OUT instructions.
u8 port_inb(u16 port);
void port_outb(u8 value, u16 port);
void port_outw(u16 value, u16 port);

// Points the table at the plain instructions.  Filled at run time, not by an
// initialiser: a pointer stored in initialised data would need a run-time
// relocation in the position-independent image.
void port_io_use_defaults();
