/*
 * Implements the host build's hardware functions against one global fake machine, so each hw_ call
 * reads or updates fields of g_fake instead of touching a processor. Most calls also log or count
 * themselves for tests to read afterwards. Several defer to an optional callback that a test
 * installs (cpuid_vc, port_vc, msr_written, paging_switch, read_through_tables) to replace the
 * default answer. Physical addresses reach host memory through registered windows, else by
 * identity. hw_halt_forever longjmps back to fake_hw_runs_to_halt when a trap is set and otherwise
 * aborts.
 */
#include "hw/fake/fake_hw.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// The one machine every function here shares; tests reach it through fake_hw_state, and it keeps
// its contents until fake_hw_reset.
fake_hw g_fake;
}

fake_hw& fake_hw_state() { return g_fake; }

// Assigning a default-constructed fake_hw drops tables, logs, callbacks and counters in one step.
void fake_hw_reset() { g_fake = fake_hw{}; }

void fake_hw_set_cpuid(const fake_cpuid_entry* entries, size_t count)
{
    // Replaces the whole table rather than appending, so entries from an earlier model do not
    // linger.
    g_fake.cpuid.assign(entries, entries + count);
}

void hw_cpuid(u32 leaf, u32 subleaf, cpuid_regs* out)
{
    // Logged before routing, so calls answered by cpuid_vc are counted too.
    g_fake.cpuid_calls++;
    g_fake.cpuid_log.emplace_back(leaf, subleaf);
    if (g_fake.cpuid_vc) {
        g_fake.cpuid_vc(leaf, subleaf, out);
        return;
    }
    *out = fake_hw_cpuid_answer(leaf, subleaf);
}

// An exact-subleaf entry wins wherever it sits; otherwise the first any_subleaf entry answers.
// With (7, any) listed before (7, 0), subleaf 0 gets the second entry and subleaf 1 the first.
cpuid_regs fake_hw_cpuid_answer(u32 leaf, u32 subleaf)
{
    const fake_cpuid_entry* any = nullptr;
    for (const auto& e : g_fake.cpuid) {
        if (e.leaf != leaf)
            continue;
        if (!e.any_subleaf && e.subleaf == subleaf)
            return e.regs;
        if (e.any_subleaf && !any)
            any = &e;
    }
    return any ? any->regs : cpuid_regs{0, 0, 0, 0};
}

u64 hw_rdmsr(u32 msr)
{
    auto it = g_fake.msrs.find(msr);
    // A written MSR reads back its value because hw_wrmsr stores into this map.
    if (it == g_fake.msrs.end()) {
        g_fake.unknown_msr_reads++;
        return 0;
    }
    return it->second;
}

void hw_wrmsr(u32 msr, u64 value)
{
    g_fake.msr_writes.emplace_back(msr, value);
    g_fake.msrs[msr] = value;
    // Runs after the map update, so a hw_rdmsr inside the callback sees the new value.
    if (g_fake.msr_written)
        g_fake.msr_written(msr, value);
}

u64 hw_read_cr0() { return g_fake.cr0; }
u64 hw_read_cr2() { return g_fake.cr2; }
u64 hw_read_cr3() { return g_fake.cr3; }
u64 hw_read_cr4() { return g_fake.cr4; }
void hw_write_cr0(u64 v) { g_fake.cr0 = v; }
void hw_write_cr3(u64 v)
{
    g_fake.cr3 = v;
    g_fake.cr3_writes++;
}
void hw_write_cr4(u64 v) { g_fake.cr4 = v; }

u32 fake_hw_port_read(u16 port, unsigned width)
{
    // Width 4 is handled apart because 1u << 32 is undefined; widths 1 and 2 give 0xff and 0xffff.
    // Without port_in the read returns the full mask, and a callback's answer is cut to the width
    // before it is logged.
    u32 mask = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
    u32 v = g_fake.port_in ? g_fake.port_in(port, width) & mask : mask;
    g_fake.port_log.push_back({fake_port_op::in, (u8)width, port, v});
    return v;
}

void fake_hw_port_write(u16 port, unsigned width, u32 v)
{
    g_fake.port_log.push_back({fake_port_op::out, (u8)width, port, v});
    if (g_fake.port_out)
        g_fake.port_out(port, width, v);
}

// The port instructions: straight to the devices, or a #VC when the
// machine runs an SEV-ES guest.
static u32 port_instruction_in(u16 port, unsigned width)
{
    // port_vc takes the whole access: the device path and its log entry are reached only if the
    // handler's hypervisor calls fake_hw_port_read.
    if (g_fake.port_vc)
        return g_fake.port_vc(fake_port_op::in, width, port, 0);
    return fake_hw_port_read(port, width);
}

static void port_instruction_out(u16 port, unsigned width, u32 v)
{
    if (g_fake.port_vc)
        g_fake.port_vc(fake_port_op::out, width, port, v);
    else
        fake_hw_port_write(port, width, v);
}

u8 hw_inb(u16 port) { return (u8)port_instruction_in(port, 1); }
u16 hw_inw(u16 port) { return (u16)port_instruction_in(port, 2); }
u32 hw_inl(u16 port) { return port_instruction_in(port, 4); }
void hw_outb(u8 v, u16 port) { port_instruction_out(port, 1, v); }
void hw_outw(u16 v, u16 port) { port_instruction_out(port, 2, v); }
void hw_outl(u32 v, u16 port) { port_instruction_out(port, 4, v); }

u32 hw_read_eflags() { return g_fake.eflags; }
void hw_write_eflags(u32 v)
{
    // Bits outside the mask keep their old value; the default mask includes EFLAGS_ID, so a test
    // clears that bit from it to model a processor without CPUID.
    g_fake.eflags = (g_fake.eflags & ~g_fake.eflags_writable) | (v & g_fake.eflags_writable);
}

void hw_pause() {}

void hw_fpu_init_probe(u16* status, u16* control)
{
    constexpr u64 CR0_EM = 1u << 2, CR0_TS = 1u << 3;
    // With EM or TS the probe counts a fault and stores nothing, leaving the caller's preset
    // words; with fpu_present false it counts an init but still stores nothing.
    if (g_fake.cr0 & (CR0_EM | CR0_TS)) {
        g_fake.fpu_faults++;
        return;
    }
    g_fake.fpu_inits++;
    if (g_fake.fpu_present) {
        *status = 0;
        *control = 0x037f;
    }
}

void hw_halt() { g_fake.halts++; }

void hw_halt_forever()
{
    g_fake.halts++;
    // The longjmp unwinds to fake_hw_runs_to_halt's setjmp, which restores the previous trap;
    // without one the function must not return, so the process aborts.
    if (g_fake.halt_trap)
        std::longjmp(*g_fake.halt_trap, 1);
    std::fprintf(stderr, "fake hardware: halted for ever outside fake_hw_runs_to_halt\n");
    std::abort();
}

bool hw_rdrand64(u64* out)
{
    // Values are taken in order and never reused; once they run out, or with an empty list, every
    // call fails and writes 0.
    if (g_fake.rdrand_next >= g_fake.rdrand_values.size()) {
        *out = 0;
        return false;
    }
    *out = g_fake.rdrand_values[g_fake.rdrand_next++];
    return true;
}

u64 hw_rdtsc()
{
    // Returns the current count, then advances it; with defaults successive reads give 0, 1000,
    // 2000.
    u64 v = g_fake.tsc;
    g_fake.tsc += g_fake.tsc_step;
    return v;
}

const void* hw_phys_ptr(u64 addr, u64 len) { return hw_phys_ptr_rw(addr, len); }

void* hw_phys_ptr_rw(u64 addr, u64 len)
{
    for (const auto& w : g_fake.phys_windows) {
        // Overflow-free bounds check: the offset must not exceed size and len must fit in what
        // remains. For phys 0x1000, size 0x100, address 0x10f0 fits len 0x10 but not 0x11. The
        // first matching window wins.
        if (addr >= w.phys && addr - w.phys <= w.size && len <= w.size - (addr - w.phys))
            return w.host + (addr - w.phys);
    }
    // With phys_identity off, an address outside every window yields null.
    if (g_fake.phys_identity)
        return reinterpret_cast<void*>(static_cast<uintptr_t>(addr));
    return nullptr;
}

u8 hw_far_read8(u16 segment, u16 offset)
{
    // Real-mode linear address: 0xffff:0x0010 gives 0x100000, past 1 MiB, so the wrap test needs a
    // window there.
    u64 addr = ((u64)segment << 4) + offset;
    const void* p = hw_phys_ptr(addr, 1);
    if (!p) {
        std::fprintf(stderr, "fake hardware: far read of unbacked address %#llx\n", (unsigned long long)addr);
        std::abort();
    }
    return *static_cast<const u8*>(p);
}

static void* far_pointer(u16 segment, u16 offset, u64 len)
{
    u64 addr = ((u64)segment << 4) + offset;
    void* p = hw_phys_ptr_rw(addr, len);
    if (!p) {
        std::fprintf(stderr, "fake hardware: far access of unbacked address %#llx\n", (unsigned long long)addr);
        std::abort();
    }
    return p;
}

u32 hw_far_read32(u16 segment, u16 offset)
{
    u32 v;
    // memcpy reads the bytes whatever the address's alignment.
    std::memcpy(&v, far_pointer(segment, offset, 4), 4);
    return v;
}

void hw_far_write32(u16 segment, u16 offset, u32 value)
{
    std::memcpy(far_pointer(segment, offset, 4), &value, 4);
}

u64 hw_data_address(const void* p)
{
    auto* b = static_cast<const u8*>(p);
    // Reverse of the window mapping; a pointer outside every window comes back as its own value,
    // matching the identity view.
    for (const auto& w : g_fake.phys_windows)
        if (b >= w.host && b < w.host + w.size)
            return w.phys + (u64)(b - w.host);
    return reinterpret_cast<uintptr_t>(p);
}

void hw_lidt(const idt_desc_ptr* idt)
{
    g_fake.idt = *idt;
    g_fake.lidt_count++;
}

void hw_lgdt(const gdt_desc_ptr* gdt)
{
    g_fake.gdt = *gdt;
    g_fake.lgdt_count++;
}

void hw_mfence() { g_fake.mfences++; }

void hw_clflush(u64 addr) { g_fake.clflushes.push_back(addr); }

void hw_paging_switch_run(u64 code, u64 top_table)
{
    g_fake.paging_switches.push_back({code, top_table});
    if (g_fake.paging_switch) {
        g_fake.paging_switch(code, top_table);
        return;
    }
    constexpr u64 CR4_LA57 = 1u << 12;
    // XOR flips the paging depth on each run, so two runs give back the original CR4.
    g_fake.cr4 ^= CR4_LA57;
    g_fake.cr3 = top_table;
}

u64 hw_xgetbv(u32 index) { return index == 0 ? g_fake.xcr0 : 0; }

u64 hw_read_through_tables(u64 top_table, const volatile u64* word)
{
    g_fake.tables_read_through.push_back(top_table);
    // Two CR3 writes are counted, one to load the other tables and one to restore them.
    g_fake.cr3_writes += 2;
    u64 current = *word;
    // The callback gets the word's address and its value as seen through the current tables, and
    // may answer a different one.
    if (g_fake.read_through_tables)
        return g_fake.read_through_tables(top_table, (u64)(uintptr_t)word, current);
    return current;
}

void hw_halt_forever_without_stack()
{
    // Set before halting, so a test caught by fake_hw_runs_to_halt can tell this ending from a
    // plain halt.
    g_fake.halted_without_stack = true;
    hw_halt_forever();
}
