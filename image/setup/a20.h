// The A20 address line: without it, addresses above 1 MiB wrap to 0 and
// the protected-mode part loaded there cannot run.
#pragma once

#include "records/types.h"

// Tries of the wrap test after the slow methods (each try costs a port 0x80
// write): long enough for a keyboard controller to act.
constexpr u32 A20_SLOW_TRIES = 1u << 21;
constexpr u32 A20_QUICK_TRIES = 32;
constexpr int A20_ATTEMPTS = 255;

// 0 when A20 is on, -1 when every attempt failed.  Each attempt tries, and
// stops at the first that shows A20 on: nothing, the BIOS (int 15h
// AX=2401h), the keyboard controller (only when one answers), the fast gate
// of port 0x92.
int a20_gate_open();
// The same with the long test shortened, for machines that never turn it on.
int a20_gate_open_with(u32 slow_tries);

// Non-zero when a write to the vector of int 80h (linear 0x200) does not
// show at its alias across the 1 MiB wrap (0xffff:0x210).  The vector is
// restored before returning.
u32 a20_wrap_test(u32 tries);

// 0 once the keyboard controller's buffers are empty; -1 on timeout or
// when no controller answers (status 0xff read 32 times in one call).
int kbc_wait_empty();

void port80_delay();
