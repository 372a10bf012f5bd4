// The hypervisor's answers over the GHCB MSR, from the fuzzer's bytes: the
// guest set-up, CPUID over the MSR and page-state changes.  Whatever the
// answers, the guest either terminates or goes on with a protocol version
// it speaks and an encryption bit a page table can carry, and never
// leaves a validated page shared.
#include <cstring>

#include "confidential/sev/ghcb.h"
#include "confidential/sev/sev.h"
#include "tests/fuzz/hostile_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    if (size < 2)
        return 0;
    auto& hw = hostile_machine(data, size);

    encryption_mask = 0;
    sev_status = 0;
    ghcb_protocol_version = 0;
    u64 status = 1 | ((data[0] >> 1) & 6);
    hw.cpuid.push_back({0x80000000, 0, true, {0x8000001f, 0, 0, 0}});
    hw.cpuid.push_back({0x8000001f, 0, true, {0xf, (u32)(data[0] >> 2) & 0x3f, 0, 0}});
    hw.msrs[0xc0010131] = status;
    hw.sev.snp = status & 4;
    hw.sev.min_version = (u16)fake_hostile_next();
    hw.sev.max_version = (u16)fake_hostile_next();

    if (fake_hw_runs_to_halt([] { sev_guest_setup(nullptr); }))
        return 0;
    if (status & 2) {
        if (ghcb_protocol_version < 1 || ghcb_protocol_version > 2)
            invariant_broken("a protocol version this image does not speak");
        if ((status & 4) && ghcb_protocol_version != 2)
            invariant_broken("SNP below version 2");
    }
    if (__builtin_popcountll(encryption_mask) != 1 || encryption_mask < (1ull << 32) ||
        encryption_mask > (1ull << 51))
        invariant_broken("an encryption bit no page table can carry");

    cpuid_leaf leaf = {(u32)fake_hostile_next(), (u32)fake_hostile_next() & 1, 0, 0, 0, 0};
    int r = __sev_cpuid_hv_msr(&leaf);
    if (r != 0 && r != CPUID_EIO && r != CPUID_EINVAL)
        invariant_broken("unexpected CPUID result");

    if (status & 4) {
        for (int i = 0; i < 4; i++) {
            // A page goes shared and comes back, as the GHCB page does.
            u64 page = (fake_hostile_next() & 0xfffff) << 12;
            if (fake_hw_runs_to_halt([&] {
                    snp_page_make_shared(page);
                    snp_page_make_private(page);
                }))
                break;
        }
        if (!hw.sev.violations.empty())
            invariant_broken(hw.sev.violations[0].c_str());
    }
    return 0;
}
