#include <gtest/gtest.h>

#include <string>

#include "confidential/sev/sev.h"
#include "hw/fake/fake_hw.h"

namespace {

struct cbit_case {
    const char* name;
    u32 ext_max;        // CPUID 0x80000000 EAX
    u32 sev_leaf_eax;   // CPUID 0x8000001f EAX
    u32 sev_leaf_ebx;   // CPUID 0x8000001f EBX
    bool msr_known;
    u64 sev_status_msr;
    u32 expected;
    bool halts;  // an active guest whose position no entry could carry
};

const cbit_case cases[] = {
    {"no_extended_leaf", 0x8000001e, 0x2, 47, true, 1, 0, false},
    {"sev_not_offered", 0x8000001f, 0x1, 47, true, 1, 0, false},
    {"offered_but_not_active", 0x8000001f, 0x2, 47, true, 0, 0, false},
    {"status_msr_missing", 0x8000001f, 0x2, 47, false, 0, 0, false},
    {"active_guest_bit_47", 0x80000021, 0xf, 47, true, 0x7, 47, false},
    {"only_low_six_bits_count", 0x8000001f, 0x2, 0xffc0 | 51, true, 1, 51, false},
    // Outside 32..51 no page-table entry could carry the bit: an active
    // guest stops rather than have its first map built without it.
    {"position_32", 0x8000001f, 0x2, 32, true, 1, 32, false},
    {"position_51", 0x8000001f, 0x2, 51, true, 1, 51, false},
    {"position_31_halts", 0x8000001f, 0x2, 31, true, 1, 0, true},
    {"position_0_halts", 0x8000001f, 0x2, 0, true, 1, 0, true},
    {"position_52_halts", 0x8000001f, 0x2, 52, true, 1, 0, true},
    {"position_63_halts", 0x8000001f, 0x2, 63, true, 1, 0, true},
    {"position_31_not_active", 0x8000001f, 0x2, 31, true, 0, 0, false},
};

class SevCbitPosition : public ::testing::TestWithParam<cbit_case> {};

TEST_P(SevCbitPosition, AnswersOnlyForAnActiveGuest)
{
    const auto& c = GetParam();
    fake_hw_reset();
    const fake_cpuid_entry table[] = {
        {0x80000000, 0, true, {c.ext_max, 0, 0, 0}},
        {0x8000001f, 0, true, {c.sev_leaf_eax, c.sev_leaf_ebx, 0, 0}},
    };
    fake_hw_set_cpuid(table, 2);
    if (c.msr_known)
        fake_hw_state().msrs[SEV_STATUS_MSR] = c.sev_status_msr;
    u32 position = 0xdead;
    EXPECT_EQ(fake_hw_runs_to_halt([&] { position = sev_cbit_position(); }), c.halts);
    if (!c.halts) {
        EXPECT_EQ(position, c.expected);
    }
    // No GHCB protocol on this path: nothing written, no VMGEXIT.
    EXPECT_TRUE(fake_hw_state().msr_writes.empty());
    EXPECT_EQ(fake_hw_state().sev.vmgexits, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, SevCbitPosition, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SevGuestSetup, WithoutSevClearsTheBlobAndLeavesTheGlobals)
{
    fake_hw_reset();
    ASSERT_TRUE(fake_hw_use_cpu_model("EPYC"));
    boot_params bp{};
    bp.cc_blob_address = 0x1234;
    sev_guest_setup(&bp);
    EXPECT_EQ(bp.cc_blob_address, 0u);
    EXPECT_EQ(encryption_mask, 0u);
    EXPECT_EQ(sev_status, 0u);
    sev_guest_setup(nullptr);  // no block: nothing to clear, no crash
}

}  // namespace
