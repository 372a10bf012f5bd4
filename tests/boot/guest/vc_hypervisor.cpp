// The in-guest hypervisor model.  It follows the published GHCB protocol
// as far as the boot image's #VC handlers use it: CPUID over the MSR
// protocol, termination, and GHCB-page exchanges for CPUID, IOIO, RDTSC and
// RDTSCP, each performed with the real instruction.  A request outside what
// it serves, or one no correct guest makes, is refused with an error answer
// and noted in hv.refused.
#include "tests/boot/guest/vc_hypervisor.h"

#include "confidential/sev/ghcb.h"
#include "decompressor/console.h"
#include "decompressor/port_io.h"
#include "hw/hw.h"
#include "tests/cases/vc_request_check.h"

vc_hypervisor hv;

extern "C" int traced_call(void (*handler)(pt_regs*, u64), pt_regs* regs, u64 exit_code);
extern "C" const u8 traced_call_abandon[];
extern "C" const u8 debug_trap_entry[], invalid_opcode_entry[], general_protection_entry[],
    page_fault_report_entry[];

namespace {

constexpr u64 FLAGS_TF = 1ull << 8;
constexpr u64 JUNK = 0xa5a5a5a5a5a5a5a5ull;
constexpr u16 DEBUG_EXIT_PORT = 0xf4;
constexpr u8 STATUS_TRAP = 3;

// IOIO exit information fields.
constexpr u64 IOIO_TYPE_IN = 1ull << 0;
constexpr u64 IOIO_STRING = 1ull << 2;

void refuse(ghcb* g, const char* why)
{
    if (!hv.refused)
        hv.refused = why;
    g->save.sw_exit_info_1 = 2;
}

bool valid(const ghcb* g, unsigned bit) { return (g->save.valid_bitmap[bit / 64] >> (bit % 64)) & 1; }

void answer(ghcb* g, u64* member, unsigned bit, u64 value)
{
    *member = value;
    g->save.valid_bitmap[bit / 64] |= 1ull << (bit % 64);
}

// A 32-bit result as a hypervisor hands it over in a 64-bit register.
u64 wide(u32 value) { return hv.noisy ? (JUNK & ~0xffffffffull) | value : value; }

void exit_cpuid(ghcb* g)
{
    if (!valid(g, GHCB_BIT(rax)) || !valid(g, GHCB_BIT(rcx)) || !valid(g, GHCB_BIT(xcr0)))
        return refuse(g, "CPUID request without RAX, RCX and XCR0");
    cpuid_regs r;
    hw_cpuid((u32)g->save.rax, (u32)g->save.rcx, &r);
    answer(g, &g->save.rax, GHCB_BIT(rax), wide(r.eax));
    answer(g, &g->save.rbx, GHCB_BIT(rbx), wide(r.ebx));
    answer(g, &g->save.rcx, GHCB_BIT(rcx), wide(r.ecx));
    answer(g, &g->save.rdx, GHCB_BIT(rdx), wide(r.edx));
}

void exit_rdtsc(ghcb* g, bool aux)
{
    u32 lo, hi, id = 0;
    if (aux)
        asm volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(id));
    else
        asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
    answer(g, &g->save.rax, GHCB_BIT(rax), wide(lo));
    answer(g, &g->save.rdx, GHCB_BIT(rdx), wide(hi));
    if (aux)
        answer(g, &g->save.rcx, GHCB_BIT(rcx), wide(id));
}

u32 port_in(u16 port, unsigned size)
{
    return size == 1 ? hw_inb(port) : size == 2 ? hw_inw(port) : hw_inl(port);
}

void port_out(u16 port, unsigned size, u32 value)
{
    if (size == 1)
        hw_outb((u8)value, port);
    else if (size == 2)
        hw_outw((u16)value, port);
    else
        hw_outl(value, port);
}

void exit_ioio(ghcb* g)
{
    u64 info = hv.exit_info_1;
    u16 port = (u16)(info >> 16);
    unsigned sizes = (info >> 4) & 7;
    if (sizes != 1 && sizes != 2 && sizes != 4)
        return refuse(g, "IOIO without exactly one operand size");
    unsigned size = sizes == 1 ? 1 : sizes == 2 ? 2 : 4;
    unsigned addr_sizes = (info >> 7) & 7;
    if (addr_sizes != 1 && addr_sizes != 2 && addr_sizes != 4)
        return refuse(g, "IOIO without exactly one address size");
    bool in = info & IOIO_TYPE_IN;
    u64 mask = size == 4 ? 0xffffffffull : (1ull << (8 * size)) - 1;

    if (!(info & IOIO_STRING)) {
        if (in) {
            u32 v = port_in(port, size);
            answer(g, &g->save.rax, GHCB_BIT(rax), hv.noisy ? (JUNK & ~mask) | v : v);
        } else {
            if (!valid(g, GHCB_BIT(rax)))
                return refuse(g, "OUT without RAX");
            port_out(port, size, (u32)(g->save.rax & mask));
        }
        return;
    }

    u64 count = hv.exit_info_2;
    if (!valid(g, GHCB_BIT(sw_scratch)) || g->save.sw_scratch != (u64)(uintptr_t)g->shared_buffer)
        return refuse(g, "string IOIO whose scratch area is not the shared buffer");
    if (count > GHCB_BUFFER_SIZE / size)
        return refuse(g, "string IOIO larger than the shared buffer");
    u8* buffer = g->shared_buffer;
    for (u64 i = 0; i < count; i++) {
        u8* element = buffer + i * size;
        if (in) {
            u32 v = port_in(port, size);
            for (unsigned b = 0; b < size; b++)
                element[b] = (u8)(v >> (8 * b));
        } else {
            u32 v = 0;
            for (unsigned b = 0; b < size; b++)
                v |= (u32)element[b] << (8 * b);
            port_out(port, size, v);
        }
    }
}

void ghcb_exchange(ghcb* g)
{
    if (!valid(g, GHCB_BIT(sw_exit_code)) || !valid(g, GHCB_BIT(sw_exit_info_1)) ||
        !valid(g, GHCB_BIT(sw_exit_info_2)))
        return refuse(g, "exchange without exit code and exit information");
    hv.exit_code = g->save.sw_exit_code;
    hv.exit_info_1 = g->save.sw_exit_info_1;
    hv.exit_info_2 = g->save.sw_exit_info_2;
    g->save.sw_exit_info_1 = 0;
    if (hv.raised_code) {
        if (const char* why = vc_request_mismatch(hv.raised_exit_code, hv.raised_code, 15, hv.raised_dx, hv.exit_code,
                                                  hv.exit_info_1))
            return refuse(g, why);
    }
    switch (hv.exit_code) {
    case EXIT_CPUID:
        return exit_cpuid(g);
    case EXIT_RDTSC:
        return exit_rdtsc(g, false);
    case EXIT_RDTSCP:
        return exit_rdtsc(g, true);
    case EXIT_IOIO:
        return exit_ioio(g);
    default:
        return refuse(g, "exit code the model does not serve");
    }
}

// One VMGEXIT: the request is in the GHCB MSR.  True when the guest asked
// to be terminated.
bool vmgexit()
{
    hv.exits++;
    u64 msr = hv.ghcb_msr;
    switch (msr & MSG_CODE_MASK) {
    case MSG_CPUID_REQUEST: {
        cpuid_regs r;
        // The MSR request carries no subleaf.
        hw_cpuid((u32)(msr >> 32), 0, &r);
        u32 regs[] = {r.eax, r.ebx, r.ecx, r.edx};
        hv.ghcb_msr = ((u64)regs[(msr >> 30) & 3] << 32) | MSG_CPUID_ANSWER;
        return false;
    }
    case MSG_TERMINATE_REQUEST:
        hv.terminated = true;
        hv.term_set = (msr >> 12) & 0xf;
        hv.term_reason = (msr >> 16) & 0xff;
        return true;
    case 0:
        // A GHCB page: the MSR holds its address.
        if (msr) {
            ghcb_exchange((ghcb*)(uintptr_t)msr);
            return false;
        }
        [[fallthrough]];
    default:
        if (!hv.refused)
            hv.refused = "MSR request the model does not serve";
        hv.ghcb_msr = 0;  // no answer code: the guest must not take it
        return false;
    }
}

[[noreturn]] void trap_report(const char* what, const pt_regs* f)
{
    console_write("vc trap: ");
    console_write(what);
    console_write(" at ");
    console_write_hex(f->ip);
    console_write(" error ");
    console_write_hex(f->orig_ax);
    console_write("\n");
    port_io_table.outb(STATUS_TRAP, DEBUG_EXIT_PORT);
    hw_halt_forever();
}

struct __attribute__((packed)) idt_gate {
    u16 offset_low, segment, bits, offset_middle;
    u32 offset_high, reserved;
};
static_assert(sizeof(idt_gate) == 16);

alignas(16) idt_gate trap_table[32];

void gate(unsigned vector, const u8* entry)
{
    u16 cs;
    asm volatile("mov %%cs, %0" : "=r"(cs));
    u64 a = (u64)(uintptr_t)entry;
    // Present, DPL 0, 64-bit interrupt gate: TF and IF off inside.
    trap_table[vector] = {(u16)a, cs, 0x8e00, (u16)(a >> 16), (u32)(a >> 32), 0};
}

}  // namespace

// Single-step trap: the instruction at ip is about to run.  GHCB MSR
// accesses and VMGEXIT are performed here and skipped, as a hypervisor
// intercepting them would; a chain of them is served in one go, since the
// trap comes only after an instruction has run.
extern "C" void guest_debug_trap(pt_regs* f, u64)
{
    for (;;) {
        const u8* p = (const u8*)(uintptr_t)f->ip;
        bool ghcb_msr = (u32)f->cx == GHCB_MSR;
        if (p[0] == 0x0f && p[1] == 0x30 && ghcb_msr) {  // WRMSR
            hv.ghcb_msr = ((u64)(u32)f->dx << 32) | (u32)f->ax;
            f->ip += 2;
        } else if (p[0] == 0x0f && p[1] == 0x32 && ghcb_msr) {  // RDMSR
            f->ax = (u32)hv.ghcb_msr;
            f->dx = (u32)(hv.ghcb_msr >> 32);
            f->ip += 2;
        } else if (p[0] == 0xf3 && p[1] == 0x0f && p[2] == 0x01 && p[3] == 0xd9) {  // VMGEXIT
            if (vmgexit()) {
                f->ip = (u64)(uintptr_t)traced_call_abandon;
                f->flags &= ~FLAGS_TF;
                return;
            }
            f->ip += 4;
        } else {
            return;
        }
    }
}

extern "C" void guest_invalid_opcode(pt_regs* f, u64) { trap_report("invalid opcode", f); }
extern "C" void guest_general_protection(pt_regs* f, u64) { trap_report("general protection", f); }
extern "C" void guest_page_fault(pt_regs* f, u64) { trap_report("page fault", f); }

void hv_reset(bool noisy)
{
    hv = {};
    hv.noisy = noisy;
}

bool hv_run_handler(void (*handler)(pt_regs*, u64), pt_regs* regs, u64 exit_code)
{
    return traced_call(handler, regs, exit_code) == 0;
}

void hv_install_traps()
{
    gate(1, debug_trap_entry);
    gate(6, invalid_opcode_entry);
    gate(13, general_protection_entry);
    gate(14, page_fault_report_entry);
    idt_desc_ptr d = {sizeof trap_table - 1, (u64)(uintptr_t)trap_table};
    hw_lidt(&d);
}
