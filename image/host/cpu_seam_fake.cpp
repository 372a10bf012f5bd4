/*
 * Host-side answers for the CPU seam: each thunk ORs its flags into one file-wide log, records
 * CPUID leaves and MSR reads there, then asks the fake machine; cpu_seam_log_reset empties the log
 * between runs.
 */
#include "image/host/cpu_seam_fake.h"

#include "hw/fake/fake_hw.h"

namespace {
cpu_seam_log g_log;
}

cpu_seam_log& cpu_seam_log_state() { return g_log; }
void cpu_seam_log_reset() { g_log = cpu_seam_log{}; }

extern "C" void cpu_seam_cpuid(u32 leaf, u32 subleaf, u64 flags, cpuid_regs* out)
{
    g_log.cpuid_leaves.push_back(leaf);
    g_log.flags_seen |= flags;
    hw_cpuid(leaf, subleaf, out);
}

extern "C" u64 cpu_seam_rdmsr(u32 msr, u64 flags)
{
    g_log.msr_reads.push_back(msr);
    g_log.flags_seen |= flags;
    return hw_rdmsr(msr);
}

extern "C" void cpu_seam_wrmsr(u32 msr, u64 value, u64 flags)
{
    g_log.flags_seen |= flags;
    hw_wrmsr(msr, value);
}

extern "C" void cpu_seam_halt() { hw_halt_forever(); }
