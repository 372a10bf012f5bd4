// The fake machine itself: other tests rely on it answering as hardware does.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hw/fake/fake_hw.h"

namespace {

// Builds the 12-character vendor string from CPUID leaf 0, whose bytes lie in EBX, EDX and ECX in
// that order.
std::string vendor()
{
    cpuid_regs r;
    hw_cpuid(0, 0, &r);
    char v[13];
    std::memcpy(v, &r.ebx, 4);
    std::memcpy(v + 4, &r.edx, 4);
    std::memcpy(v + 8, &r.ecx, 4);
    v[12] = 0;
    return v;
}

struct model_case {
    const char* model;
    const char* vendor;
};

class FakeCpuModels : public ::testing::TestWithParam<model_case> {};

TEST_P(FakeCpuModels, AnswerAsTheModelDoes)
{
    fake_hw_reset();
    // The model name must load a CPUID table for every listed model, or the remaining checks are
    // meaningless.
    ASSERT_TRUE(fake_hw_use_cpu_model(GetParam().model));
    EXPECT_EQ(vendor(), GetParam().vendor);
    cpuid_regs r;
    hw_cpuid(0x80000001, 0, &r);
    EXPECT_TRUE(r.edx & (1u << 29)) << "every dumped model has long mode";
    // Leaf 7 is indexed by subleaf: subleaf 0 holds the feature words, and
    // the same leaf with another subleaf must not answer with them.
    cpuid_regs s0, s1;
    hw_cpuid(7, 0, &s0);
    hw_cpuid(7, 1, &s1);
    // Subleaf 1 has EBX 0 here, so a fake that ignored the subleaf and returned subleaf 0's
    // feature words would fail.
    EXPECT_EQ(s1.ebx, 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, FakeCpuModels,
                         ::testing::Values(model_case{"qemu64", "AuthenticAMD"}, model_case{"EPYC", "AuthenticAMD"},
                                           model_case{"Haswell", "GenuineIntel"},
                                           model_case{"Skylake-Server", "GenuineIntel"}),
                         [](const auto& info) {
                             // gtest parameter names allow only letters, digits and underscores,
                             // so Skylake-Server becomes Skylake_Server.
                             std::string n = info.param.model;
                             for (auto& c : n)
                                 if (c == '-')
                                     c = '_';
                             return n;
                         });

TEST(FakeHw, UnknownModelIsRefused)
{
    fake_hw_reset();
    EXPECT_FALSE(fake_hw_use_cpu_model("pentium9"));
    // A refused model leaves the CPUID table empty rather than partly loaded.
    EXPECT_TRUE(fake_hw_state().cpuid.empty());
}

TEST(FakeHw, HaltForeverIsTrappedAndCounted)
{
    fake_hw_reset();
    EXPECT_TRUE(fake_hw_runs_to_halt([] { hw_halt_forever(); }));
    // A function that returns without halting reports false and adds no halt, so the count ends at
    // 1.
    EXPECT_FALSE(fake_hw_runs_to_halt([] {}));
    EXPECT_EQ(fake_hw_state().halts, 1u);
}

TEST(FakeHw, EflagsKeepOnlyWritableBits)
{
    fake_hw_reset();
    fake_hw_state().eflags_writable &= ~EFLAGS_ID;  // a processor without CPUID
    // The write tries to set both bits, and only the bits left in eflags_writable survive into the
    // next read.
    hw_write_eflags(hw_read_eflags() | EFLAGS_ID | EFLAGS_AC);
    EXPECT_FALSE(hw_read_eflags() & EFLAGS_ID);
    EXPECT_TRUE(hw_read_eflags() & EFLAGS_AC);
}

}  // namespace
