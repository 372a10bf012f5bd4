/*
 * Probes the x87 unit and CPUID once and keeps the feature words, family, model and vendor in
 * globals. cpu_feature_present fills the record on first use, then tests one bit.
 */
#include "decompressor/cpu_features.h"

#include "hw/hw.h"

cpu_feature_info cpu_feature_record;
u32 cpu_vendor_id[3];
// Set before any probing, so a processor without CPUID is also probed only once.
u8 cpu_feature_record_filled;

namespace {

constexpr u64 CR0_EM = 1u << 2;
constexpr u64 CR0_TS = 1u << 3;

constexpr u32 MAX_PLAIN_LEAF = 0xffff;
constexpr u32 EXT_LEAF_BASE = 0x80000000;
constexpr u32 MAX_EXT_LEAF = 0x8000ffff;

// FNINIT on a working x87 unit leaves the status word 0 and the control
// word 0x037f; with no unit the preset 0xffff words stay as they were.
bool fpu_answers()
{
    u64 cr0 = hw_read_cr0();
    // With EM or TS set, FNINIT would trap instead of running. The bits are not set back.
    if (cr0 & (CR0_EM | CR0_TS))
        hw_write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    u16 status = 0xffff, control = 0xffff;
    hw_fpu_init_probe(&status, &control);
    // A working unit gives 0x037f & 0x103f = 0x003f. The untouched preset gives 0xffff & 0x103f =
    // 0x103f and fails.
    return status == 0 && (control & 0x103f) == 0x003f;
}

void set_feature(s32 n) { cpu_feature_record.flags[n / 32] |= 1u << (n % 32); }

}  // namespace

void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx)
{
    cpuid_regs r;
    hw_cpuid(leaf, subleaf, &r);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

bool eflags_bit_toggles(u32 mask)
{
    u32 saved = hw_read_eflags();
    hw_write_eflags(saved ^ mask);
    u32 changed = hw_read_eflags();
    hw_write_eflags(saved);
    return ((saved ^ changed) & mask) != 0;
}

void read_cpu_features()
{
    if (cpu_feature_record_filled)
        return;
    cpu_feature_record_filled = 1;

    cpu_feature_info& cpu = cpu_feature_record;
    if (fpu_answers())
        set_feature(FEATURE_FPU);

    if (!eflags_bit_toggles(EFLAGS_ID))
        return;  // no CPUID on this processor

    u32 max_leaf, eax, ebx, ecx, edx;
    // The vendor words are stored as EBX, EDX, ECX so that they read in text order.
    cpuid_query(0, 0, &max_leaf, &cpu_vendor_id[0], &cpu_vendor_id[2], &cpu_vendor_id[1]);

    if (max_leaf >= 1 && max_leaf <= MAX_PLAIN_LEAF) {
        cpuid_query(1, 0, &eax, &ebx, &ecx, &edx);
        cpu.flags[CPUID_1_EDX] = edx;
        cpu.flags[CPUID_1_ECX] = ecx;
        // From family 6 up, the extended model is added: eax 0x000306a9 gives family 6 and model
        // 0xa + (3 << 4) = 0x3a.
        cpu.level = cpu.family = (eax >> 8) & 0xf;
        cpu.model = (eax >> 4) & 0xf;
        if (cpu.family >= 6)
            cpu.model += ((eax >> 16) & 0xf) << 4;
    }

    if (max_leaf > 6) {
        cpuid_query(7, 0, &eax, &ebx, &ecx, &edx);
        cpu.flags[CPUID_7_ECX] = ecx;
    }

    u32 max_ext;
    cpuid_query(EXT_LEAF_BASE, 0, &max_ext, &ebx, &ecx, &edx);
    if (max_ext >= EXT_LEAF_BASE + 1 && max_ext <= MAX_EXT_LEAF) {
        cpuid_query(EXT_LEAF_BASE + 1, 0, &eax, &ebx, &ecx, &edx);
        cpu.flags[CPUID_8000_0001_ECX] = ecx;
        cpu.flags[CPUID_8000_0001_EDX] = edx;
    }
}

bool cpu_feature_present(s32 n)
{
    read_cpu_features();
    // Numbers outside the flag words read as absent.
    if (n < 0 || n >= (s32)(FEATURE_WORDS * 32))
        return false;
    return (cpu_feature_record.flags[n / 32] >> (n % 32)) & 1;
}
