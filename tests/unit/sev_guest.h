// An SEV guest of the fake machine: the processor's SEV leaves and status
// MSR, the hypervisor model, the serial console for stop messages, and the
// guest's globals put back to the image's first values around each test.
#pragma once

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>

#include "confidential/sev/cc_blob.h"
#include "confidential/sev/ghcb.h"
#include "confidential/sev/sev.h"
#include "tests/unit/page_table_fixture.h"

constexpr u64 SEV_STATUS_ALL_LEVELS = SEV_STATUS_SEV | SEV_STATUS_SEV_ES | SEV_STATUS_SNP;

inline void reset_sev_globals()
{
    encryption_mask = 0;
    sev_status = 0;
    ghcb_protocol_version = 0;
    std::memset(&firmware_cpuid_table, 0, sizeof firmware_cpuid_table);
    table_std_leaf_max = table_hyp_leaf_max = table_ext_leaf_max = 0;
    stage2_ghcb = nullptr;
}

// What the guest's last word to the hypervisor was, if any.
struct termination {
    bool happened;
    u32 set, reason;
    bool operator==(const termination&) const = default;
};
inline termination terminated(u32 set, u32 reason) { return {true, set, reason}; }
constexpr termination no_termination = {false, 0, 0};
inline termination last_termination()
{
    const auto& p = fake_hw_state().sev;
    return p.terminated ? terminated(p.term_set, p.term_reason) : no_termination;
}
inline std::ostream& operator<<(std::ostream& os, const termination& t)
{
    if (!t.happened)
        return os << "no termination";
    return os << "termination (" << t.set << ", " << t.reason << ")";
}

// Sets the processor's answers for the SEV probe and its status MSR.
inline void set_sev_processor(u64 status, u32 cbit = 51, u32 ext_max = 0x8000001f, u32 sev_leaf_eax = 0xf)
{
    auto& hw = fake_hw_state();
    hw.cpuid.push_back({0x80000000, 0, true, {ext_max, 0, 0, 0}});
    hw.cpuid.push_back({0x8000001f, 0, true, {sev_leaf_eax, cbit, 0, 0}});
    hw.msrs[SEV_STATUS_MSR] = status;
    hw.sev.snp = status & SEV_STATUS_SNP;
    hw.sev.cbit = (u8)cbit;
}

// Memory a 32-bit address can reach, for the string forms with a 67 prefix.
struct low_page {
    u8* bytes = static_cast<u8*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
    ~low_page() { munmap(bytes, 4096); }
    u64 address() const { return (u64)(uintptr_t)bytes; }
};

class SevGuest : public ::testing::Test {
protected:
    void SetUp() override { reset_sev_globals(); }
    void TearDown() override
    {
        reset_sev_globals();
        fake_hw_state().cpuid_vc = nullptr;
    }
    console_capture console;
};
