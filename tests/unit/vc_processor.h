// The processor of an SEV-ES guest, on top of the fake machine: CPUID and
// the port instructions raise #VC.  The exception goes where the processor
// would send it, through gate 29 of the table the code under test loaded
// with LIDT, into the entry stub of that gate; the stub calls the handler
// and returns to wherever the handler left ip.  Without a present gate the
// processor shuts down, which the test sees as a failure and a halt.
#pragma once

#include <gtest/gtest.h>

#include "hw/fake/fake_hw.h"
#include "pagetables/boot_idt.h"
#include "pagetables/pt_regs.h"
#include "tests/cases/vc_request_check.h"

extern "C" {
void run_exception_stub_at(void (*stub)(), u64 error_code, const pt_regs* in, pt_regs* out, const void* ip);
// The intercepted instructions (tests/unit/exception_frame_harness.S).
void vc_insn_cpuid();
void vc_insn_inb();
void vc_insn_inw();
void vc_insn_inl();
void vc_insn_outb();
void vc_insn_outw();
void vc_insn_outl();
}

constexpr u64 VC_EXIT_CPUID = 0x72, VC_EXIT_IOIO = 0x7b;

// The processor raising #VC with `exit_code` for the instruction at `ip`
// with DX = `dx`: while this lives, the fake hypervisor holds each GHCB
// request against that instruction, as the processor described it.
struct vc_raised_for {
    vc_raised_for(u64 ip, u64 dx, u64 exit_code)
    {
        fake_hw_state().sev.request_mismatch = [=](u64 request_exit_code, u64 info1) {
            return vc_request_mismatch(exit_code, (const u8*)(uintptr_t)ip, 15, dx, request_exit_code, info1);
        };
    }
    ~vc_raised_for() { fake_hw_state().sev.request_mismatch = nullptr; }
};

struct vc_processor {
    unsigned cpuid_exits = 0, ioio_exits = 0;

    // Raises #VC with `exit_code` for the instruction at `insn`, the
    // registers as `in` holds them; returns them as the handler left them.
    pt_regs raise(u64 exit_code, void (*insn)(), const pt_regs& in)
    {
        const idt_desc_ptr& idt = fake_hw_state().idt;
        constexpr u64 gate_end = (VECTOR_VMM_COMMUNICATION + 1) * sizeof(gate_struct) - 1;
        const gate_struct* gate = nullptr;
        if (idt.address && idt.size >= gate_end)
            gate = reinterpret_cast<const gate_struct*>((uintptr_t)idt.address) + VECTOR_VMM_COMMUNICATION;
        u64 handler = gate ? gate->offset_low | (u64)gate->offset_middle << 16 | (u64)gate->offset_high << 32 : 0;
        if (!gate || !(gate->bits & 0x8000) || !handler) {
            ADD_FAILURE() << "#VC (exit code " << std::hex << exit_code << ") without a gate: the processor shuts down";
            hw_halt_forever();
        }
        pt_regs out{};
        vc_raised_for raised((u64)(uintptr_t)insn, in.dx, exit_code);
        run_exception_stub_at(reinterpret_cast<void (*)()>((uintptr_t)handler), exit_code, &in, &out,
                              reinterpret_cast<const void*>(insn));
        return out;
    }

    // Every CPUID and port instruction of the fake machine raises #VC from
    // now on.
    void attach()
    {
        attach_cpuid();
        attach_ports();
    }

    void attach_cpuid()
    {
        fake_hw_state().cpuid_vc = [this](u32 leaf, u32 subleaf, cpuid_regs* out) {
            cpuid_exits++;
            pt_regs in{};
            in.ax = 0xa5a5a5a500000000ull | leaf;
            in.cx = 0x5a5a5a5a00000000ull | subleaf;
            pt_regs r = raise(VC_EXIT_CPUID, vc_insn_cpuid, in);
            // The processor writes all 64 bits of the four registers.
            EXPECT_EQ((r.ax | r.bx | r.cx | r.dx) >> 32, 0u) << "CPUID " << std::hex << leaf;
            *out = {(u32)r.ax, (u32)r.bx, (u32)r.cx, (u32)r.dx};
        };
    }

    void attach_ports()
    {
        fake_hw_state().port_vc = [this](fake_port_op op, unsigned width, u16 port, u32 value) -> u32 {
            ioio_exits++;
            static void (*const ins[])() = {nullptr, vc_insn_inb, vc_insn_inw, nullptr, vc_insn_inl};
            static void (*const outs[])() = {nullptr, vc_insn_outb, vc_insn_outw, nullptr, vc_insn_outl};
            const u64 upper = 0x1122334455667788ull & ~((width == 4 ? 0xffffffffull : (1ull << (8 * width)) - 1));
            pt_regs in{};
            in.dx = 0xffff0000ull | port;  // only DX is the port
            in.ax = op == fake_port_op::in ? upper : upper | value;
            pt_regs r = raise(VC_EXIT_IOIO, op == fake_port_op::in ? ins[width] : outs[width], in);
            if (op == fake_port_op::out) {
                EXPECT_EQ(r.ax, in.ax) << "OUT changed RAX";
                return 0;
            }
            // IN AL and IN AX keep the rest of RAX; IN EAX clears the upper half.
            EXPECT_EQ(r.ax & ~((width == 4 ? 0xffffffffull : (1ull << (8 * width)) - 1)), width == 4 ? 0 : upper)
                << "IN of width " << width;
            return (u32)r.ax;
        };
    }
};
