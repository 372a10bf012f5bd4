#include "confidential/tdx/tdx.h"

#include "decompressor/console.h"
#include "decompressor/cpu_features.h"
#include "decompressor/port_io.h"
#include "decompressor/string.h"

namespace {

constexpr u32 TDX_CPUID_LEAF = 0x21;
constexpr u64 EXIT_REASON_IO_INSTRUCTION = 30;
constexpr u64 PORT_READ = 0, PORT_WRITE = 1;

u64 port_call(unsigned size, u64 direction, u16 port, u64 value, tdx_hypercall_args* args)
{
    memset(args, 0, sizeof *args);
    args->r10 = 0;
    args->r11 = EXIT_REASON_IO_INSTRUCTION;
    args->r12 = size;
    args->r13 = direction;
    args->r14 = port;
    args->r15 = value;
    return tdvmcall(args, direction == PORT_READ ? TDVMCALL_COPY_REGISTERS_BACK : 0);
}

}  // namespace

bool tdx_hypercall_failing;

void tdx_early_setup()
{
    // The leaf is asked for directly: a TDX guest answers it whatever the
    // highest standard leaf says.
    u32 eax, sig[3];
    cpuid_query(TDX_CPUID_LEAF, 0, &eax, &sig[0], &sig[2], &sig[1]);
    if (memcmp(sig, "IntelTDX    ", sizeof sig) != 0)
        return;
    port_io_table.inb = tdx_port_in8;
    port_io_table.outb = tdx_port_out8;
    port_io_table.outw = tdx_port_out16;
}

u8 tdx_port_in8(u16 port)
{
    tdx_hypercall_args args;
    // A refused read floats high, as an empty bus would.
    if (port_call(1, PORT_READ, port, 0, &args) != 0)
        return 0xff;
    return (u8)args.r11;
}

void tdx_port_out8(u8 value, u16 port)
{
    tdx_hypercall_args args;
    port_call(1, PORT_WRITE, port, value, &args);
}

void tdx_port_out16(u16 value, u16 port)
{
    tdx_hypercall_args args;
    port_call(2, PORT_WRITE, port, value, &args);
}

u64 tdvmcall(tdx_hypercall_args* args, u64 flags)
{
    tdx_hypercall_args out;
    if (hw_tdcall_vmcall(args, &out, flags & TDVMCALL_ENABLE_INTERRUPTS) != 0)
        __tdx_hypercall_failed();
    if (flags & TDVMCALL_COPY_REGISTERS_BACK)
        *args = out;
    return out.r10;
}

void __tdx_hypercall_failed()
{
    // The message itself goes out through TDVMCALLs: when those fail too,
    // stop silently instead of failing again inside the message.
    if (tdx_hypercall_failing)
        hw_halt_forever();
    tdx_hypercall_failing = true;
    halt_with_message("TDVMCALL failed. TDX module bug?");
}
