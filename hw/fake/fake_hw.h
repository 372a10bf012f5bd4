// The fake machine behind the hardware layer in host tests.  A test fills
// the tables, installs device callbacks, runs subsystem code and then reads
// the logs.  fake_hw_reset() puts everything back to a plain machine.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "hw/hw.h"

struct fake_cpuid_entry {
    u32 leaf;
    u32 subleaf;
    bool any_subleaf;  // answers every subleaf of `leaf`
    cpuid_regs regs;
};

enum class fake_port_op : u8 { in, out };

struct fake_port_access {
    fake_port_op op;
    u8 width;  // 1, 2 or 4 bytes
    u16 port;
    u32 value;
    bool operator==(const fake_port_access&) const = default;
};

struct fake_phys_window {
    u64 phys;
    u8* host;
    u64 size;
};

#include "hw/fake/fake_confidential.h"

struct fake_hw {
    // CPUID answers from the table; a leaf not in it answers zeros.
    std::vector<fake_cpuid_entry> cpuid;
    unsigned cpuid_calls = 0;
    std::vector<std::pair<u32, u32>> cpuid_log;  // (leaf, subleaf) of every call
    // An SEV-ES guest's CPUID raises #VC: when set, this answers every CPUID
    // instead of the table (a test routes it through the #VC handler).
    std::function<void(u32 leaf, u32 subleaf, cpuid_regs* out)> cpuid_vc;

    // MSRs: reads of an MSR not in the map answer 0 and are counted.
    std::map<u32, u64> msrs;
    std::vector<std::pair<u32, u64>> msr_writes;
    std::function<void(u32 msr, u64 value)> msr_written;  // after each write, when set
    unsigned unknown_msr_reads = 0;

    u64 cr0 = 0, cr2 = 0, cr3 = 0, cr4 = 0;
    unsigned cr3_writes = 0;  // each one flushes the translations

    // LIDT: the last table loaded, and how many loads.
    idt_desc_ptr idt = {0, 0};
    unsigned lidt_count = 0;
    // LGDT: the last table loaded, and how many loads.
    gdt_desc_ptr gdt = {0, 0};
    unsigned lgdt_count = 0;

    unsigned mfences = 0;
    std::vector<u64> clflushes;

    // Paging-depth switch: each run of the trampoline's code copy.  By
    // default the processor answers as the real copy would: CR4.LA57 flips
    // and CR3 takes the new table.
    struct paging_switch_call {
        u64 code, top_table;
    };
    std::vector<paging_switch_call> paging_switches;
    std::function<void(u64 code, u64 top_table)> paging_switch;

    // x87 unit: FNINIT leaves status 0 and control 0x037f.  With CR0.EM or
    // CR0.TS set the instructions fault instead (counted, nothing stored).
    bool fpu_present = true;
    unsigned fpu_inits = 0, fpu_faults = 0;

    // Port devices.  Unclaimed reads float high, as on a real bus.
    std::function<u32(u16 port, unsigned width)> port_in;
    // An SEV-ES guest's IN and OUT raise #VC: when set, this carries out
    // every port instruction instead of the devices (a test routes it
    // through the #VC handler, whose hypervisor then makes the access) and
    // returns what an IN reads.
    std::function<u32(fake_port_op op, unsigned width, u16 port, u32 value)> port_vc;
    std::function<void(u16 port, unsigned width, u32 value)> port_out;
    std::vector<fake_port_access> port_log;

    // EFLAGS: only the bits in `eflags_writable` can be changed.  A
    // processor without CPUID cannot toggle EFLAGS_ID.
    u32 eflags = 0x2;
    u32 eflags_writable = 0x00247fd5;

    unsigned halts = 0;
    std::jmp_buf* halt_trap = nullptr;

    std::vector<u64> rdrand_values;  // consumed front to back; empty = failure
    size_t rdrand_next = 0;
    u64 tsc = 0;
    u64 tsc_step = 1000;

    bool phys_identity = true;  // with no window matching, pointers are addresses
    std::vector<fake_phys_window> phys_windows;

    // XGETBV(0); other indexes answer 0.
    u64 xcr0 = 1;

    // Reads through other page tables (the C-bit check): by default the
    // new tables show the word as the current ones do; a test that wants
    // tables that map it differently answers here.
    std::function<u64(u64 top_table, u64 word_address, u64 current)> read_through_tables;
    std::vector<u64> tables_read_through;
    bool halted_without_stack = false;

    // Confidential-guest platforms: the SEV hypervisor and its RMP, and the
    // TDX module with its VMM.
    fake_sev_platform sev;
    fake_tdx_module tdx;
    fake_hostile_source hostile;
};

fake_hw& fake_hw_state();
void fake_hw_reset();

// The plain CPUID answer of the table, without logging the call (the
// hypervisor models answer the guest's CPUID requests from it).
cpuid_regs fake_hw_cpuid_answer(u32 leaf, u32 subleaf);
// A port access as the fake devices see it (logged like the instructions).
u32 fake_hw_port_read(u16 port, unsigned width);
void fake_hw_port_write(u16 port, unsigned width, u32 value);

// Fills the CPUID table from a list.
void fake_hw_set_cpuid(const fake_cpuid_entry* entries, size_t count);

// Fills the CPUID table with what one of QEMU's processor models answers
// ("qemu64", "Haswell", "Skylake-Server", "EPYC", "max"; made by
// tools/cpuid_tables.py).  False when the model is unknown.
bool fake_hw_use_cpu_model(const char* model);

// Runs `body`; returns true when it ended in hw_halt_forever() (which never
// returns on real hardware) and false when it returned normally.
template <typename F>
bool fake_hw_runs_to_halt(F&& body)
{
    std::jmp_buf trap;
    std::jmp_buf* saved = fake_hw_state().halt_trap;
    fake_hw_state().halt_trap = &trap;
    if (setjmp(trap) != 0) {
        fake_hw_state().halt_trap = saved;
        return true;
    }
    body();
    fake_hw_state().halt_trap = saved;
    return false;
}
