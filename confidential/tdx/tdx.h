// Intel TDX guests: port I/O has to go through the hypervisor.
#pragma once

#include "hw/hw.h"

// Points port_io_table at hypervisor calls inside a TDX guest; changes
// nothing elsewhere.
extern "C" void tdx_early_setup();

// The port_io_table members of a TDX guest.
u8 tdx_port_in8(u16 port);
void tdx_port_out8(u8 value, u16 port);
void tdx_port_out16(u16 value, u16 port);

// tdvmcall flags.
constexpr u64 TDVMCALL_COPY_REGISTERS_BACK = 1u << 0;
constexpr u64 TDVMCALL_ENABLE_INTERRUPTS = 1u << 1;

// One TDVMCALL; returns the VMM's status (R10).  A call the TDX module
// itself refuses ends the boot.
u64 tdvmcall(tdx_hypercall_args* args, u64 flags);
[[noreturn]] void __tdx_hypercall_failed();
// Set once the failure message is on its way: a failure while printing it
// halts at once instead of failing again inside the message.
extern bool tdx_hypercall_failing;
