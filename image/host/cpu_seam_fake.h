// What the host build of the CPU seam saw: every CPUID leaf and MSR access
// the assembly routines made, and the flags they ran with.  The answers
// themselves come from the fake machine (hw/fake).
#pragma once

#include <vector>

#include "records/types.h"

struct cpu_seam_log {
    std::vector<u32> cpuid_leaves;
    std::vector<u32> msr_reads;
    // Flags at every seam call, OR-ed together.
    u64 flags_seen = 0;
};

cpu_seam_log& cpu_seam_log_state();
void cpu_seam_log_reset();
