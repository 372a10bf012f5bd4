/*
 * Tests read_cpu_features and cpu_feature_present against the fake CPUID table. It checks which
 * leaves are read for given maximum leaf values and how family and model come from leaf 1 EAX. It
 * also covers the FPU probe used when CPUID cannot be detected, the once-only read, and the bounds
 * on feature numbers. eflags_bit_toggles and cpuid_query are tested on their own. SetUp clears the
 * record, vendor id and filled flag, so the first query runs the full read and later ones reuse
 * the record. The last test runs the shared case table on the qemu64 model through a case_sink
 * callback.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "decompressor/cpu_features.h"
#include "hw/fake/fake_hw.h"
#include "tests/cases/case_sink.h"

namespace {

using leaf_list = std::vector<std::pair<u32, u32>>;

// A fresh stage: record, vendor and once-only flag as the bss leaves them.
class CpuFeatures : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_hw_reset();
        cpu_feature_record = {};
        std::memset(cpu_vendor_id, 0, sizeof cpu_vendor_id);
        cpu_feature_record_filled = 0;
    }
    void TearDown() override { fake_hw_reset(); }

    // Takes the table by value and hands the fake a pointer and a count.
    void cpuid(std::vector<fake_cpuid_entry> table) { fake_hw_set_cpuid(table.data(), table.size()); }
    // Always twelve bytes, so a vendor that was never written shows up as zeros.
    std::string vendor() { return std::string(reinterpret_cast<const char*>(cpu_vendor_id), 12); }
};

// Given to leaf 0 as EBX, ECX and EDX. The vendor read order EBX, EDX, ECX then yields
// "GenuineIntel".
constexpr u32 GENU = 0x756e6547, INEI = 0x49656e69, NTEL = 0x6c65746e;

// An entry for subleaf 0 with the flag set, like every leaf here except 7.
fake_cpuid_entry leaf(u32 n, u32 eax, u32 ebx, u32 ecx, u32 edx) { return {n, 0, true, {eax, ebx, ecx, edx}}; }

// leaf 1 EAX from its fields
u32 signature(u32 family, u32 model, u32 ext_model, u32 ext_family = 0)
{
    // Stepping is fixed at 3. For example, signature(6, 0xe, 8) gives 0x80000 | 0x600 | 0xe0 | 3 =
    // 0x806e3.
    return ext_family << 20 | ext_model << 16 | family << 8 | model << 4 | 3;
}

struct table_case {
    const char* name;
    u32 max_leaf, max_ext;
    leaf_list leaves_read;  // in order
    // Which record words the case expects to be filled from leaf 1, leaf 7 and leaf 0x80000001.
    bool leaf1_words, leaf7_word, ext_words;
};

class CpuFeatureLeaves : public CpuFeatures, public ::testing::WithParamInterface<table_case> {};

TEST_P(CpuFeatureLeaves, ReadsOnlyTheLeavesTheMaximaAllow)
{
    const auto& c = GetParam();
    // Subleaf 1 of leaf 7 holds 0xbad, so reading the wrong subleaf would show up in CPUID_7_ECX.
    // Leaf 1 ECX bit 30 is RDRAND, and extended EDX bit 29 is LM.
    cpuid({leaf(0, c.max_leaf, GENU, NTEL, INEI),
           leaf(1, signature(6, 0xe, 8), 0, 0x40000000, 0x10),
           {7, 0, false, {0, 0, 0x77, 0}},
           {7, 1, false, {0, 0, 0xbad, 0}},
           leaf(0x80000000, c.max_ext, 0, 0, 0),
           leaf(0x80000001, 0, 0, 0x66, 0x20000000)});
    read_cpu_features();
    EXPECT_EQ(fake_hw_state().cpuid_log, c.leaves_read);
    EXPECT_EQ(vendor(), "GenuineIntel");
    auto& r = cpu_feature_record;
    EXPECT_EQ(r.flags[CPUID_1_EDX], c.leaf1_words ? 0x10u : 1u);  // else only the probe's FPU bit
    EXPECT_EQ(r.flags[CPUID_1_ECX], c.leaf1_words ? 0x40000000u : 0u);
    EXPECT_EQ(r.family, c.leaf1_words ? 6 : 0);
    EXPECT_EQ(r.flags[CPUID_7_ECX], c.leaf7_word ? 0x77u : 0u);
    EXPECT_EQ(r.flags[CPUID_8000_0001_ECX], c.ext_words ? 0x66u : 0u);
    EXPECT_EQ(r.flags[CPUID_8000_0001_EDX], c.ext_words ? 0x20000000u : 0u);
    EXPECT_EQ(cpu_feature_present(FEATURE_RDRAND), c.leaf1_words);
    EXPECT_EQ(cpu_feature_present(FEATURE_LM), c.ext_words);
}

// Every leaf, in the order the read issues them.
const leaf_list kAll{{0, 0}, {1, 0}, {7, 0}, {0x80000000, 0}, {0x80000001, 0}};

// Leaf 1 is read only for maxima from 1 to 0xffff, and leaf 7 for any maximum of at least 7. Leaf
// 0x80000001 needs an extended maximum above 0x80000000 but not as high as 0x80010000.
INSTANTIATE_TEST_SUITE_P(
    Table, CpuFeatureLeaves,
    ::testing::Values(
        table_case{"max_leaf_0", 0, 0x80000008, {{0, 0}, {0x80000000, 0}, {0x80000001, 0}}, false, false, true},
        table_case{"max_leaf_6", 6, 0x80000008, {{0, 0}, {1, 0}, {0x80000000, 0}, {0x80000001, 0}}, true, false, true},
        table_case{"max_leaf_7", 7, 0x80000008, kAll, true, true, true},
        table_case{"max_leaf_ffff", 0xffff, 0x80000001, kAll, true, true, true},
        // A leaf count above 0xffff is garbage for leaf 1, but leaf 7 is still read.
        table_case{"max_leaf_10000", 0x10000, 0x80000001, {{0, 0}, {7, 0}, {0x80000000, 0}, {0x80000001, 0}}, false, true, true},
        table_case{"max_leaf_80000000", 0x80000000, 0x80000001, {{0, 0}, {7, 0}, {0x80000000, 0}, {0x80000001, 0}}, false, true, true},
        table_case{"max_ext_exactly_base", 7, 0x80000000, {{0, 0}, {1, 0}, {7, 0}, {0x80000000, 0}}, true, true, false},
        table_case{"max_ext_below_base", 7, 0x1234, {{0, 0}, {1, 0}, {7, 0}, {0x80000000, 0}}, true, true, false},
        table_case{"max_ext_beyond_range", 7, 0x80010000, {{0, 0}, {1, 0}, {7, 0}, {0x80000000, 0}}, true, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct signature_case {
    const char* name;
    u32 eax;
    s32 family, model;
};

class CpuFeatureSignature : public CpuFeatures, public ::testing::WithParamInterface<signature_case> {};

TEST_P(CpuFeatureSignature, FamilyAndModel)
{
    const auto& c = GetParam();
    cpuid({leaf(0, 1, 0, 0, 0), leaf(1, c.eax, 0, 0, 0)});
    read_cpu_features();
    EXPECT_EQ(cpu_feature_record.family, c.family);
    // Without leaf 0x80000001, the level equals the family.
    EXPECT_EQ(cpu_feature_record.level, c.family);
    EXPECT_EQ(cpu_feature_record.model, c.model);
}

// The extended model is added for families 6 and 15 but not 5, and family 15 ignores the extended
// family field. For example, ext 8 and model 0xe give 0x8e.
INSTANTIATE_TEST_SUITE_P(
    Table, CpuFeatureSignature,
    ::testing::Values(signature_case{"family_6_adds_extended_model", signature(6, 0xe, 8), 6, 0x8e},
                      signature_case{"family_5_ignores_extended_model", signature(5, 0xe, 8), 5, 0xe},
                      signature_case{"family_15_without_extended_family", signature(15, 1, 0, 8), 15, 1},
                      signature_case{"family_15_extended_model", signature(15, 0xb, 6), 15, 0x6b}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuFeatures, WithoutCpuidOnlyTheFpuProbeCounts)
{
    // With ID fixed, CPUID cannot be detected.
    fake_hw_state().eflags_writable &= ~EFLAGS_ID;
    cpuid({leaf(0, 7, GENU, NTEL, INEI), leaf(1, signature(6, 1, 0), 0, ~0u, ~0u)});
    // Planted values that must survive, showing the read left the vendor and model alone.
    cpu_vendor_id[0] = 0x11111111;
    cpu_feature_record.model = 42;
    u32 eflags_before = fake_hw_state().eflags;

    EXPECT_TRUE(cpu_feature_present(FEATURE_FPU));
    EXPECT_FALSE(cpu_feature_present(FEATURE_TSC));
    EXPECT_EQ(fake_hw_state().cpuid_calls, 0u);
    EXPECT_EQ(cpu_vendor_id[0], 0x11111111u);
    EXPECT_EQ(cpu_feature_record.model, 42);
    // Word 0 holds only bit 0, set by the FPU probe.
    EXPECT_EQ(cpu_feature_record.flags[0], 1u);
    EXPECT_EQ(fake_hw_state().eflags, eflags_before);
}

TEST_F(CpuFeatures, NoFpuNoCpuidLeavesEverythingClear)
{
    fake_hw_state().eflags_writable &= ~EFLAGS_ID;
    fake_hw_state().fpu_present = false;
    EXPECT_FALSE(cpu_feature_present(FEATURE_FPU));
    // The probe is tried exactly once even when no FPU answers.
    EXPECT_EQ(fake_hw_state().fpu_inits, 1u);
}

TEST_F(CpuFeatures, FpuProbeClearsEmulationAndTaskSwitchedFirst)
{
    fake_hw_state().eflags_writable &= ~EFLAGS_ID;
    fake_hw_state().cr0 = 0x8000003f;  // PG, NE, ET, TS, EM, MP, PE
    EXPECT_TRUE(cpu_feature_present(FEATURE_FPU));
    // 0x8000003f with bits 2 and 3 cleared is 0x80000033, which is EM and TS according to the
    // comment above. No fault follows.
    EXPECT_EQ(fake_hw_state().cr0, 0x80000033u);
    EXPECT_EQ(fake_hw_state().fpu_faults, 0u);
}

TEST_F(CpuFeatures, CpuidSequenceRunsOnce)
{
    ASSERT_TRUE(fake_hw_use_cpu_model("qemu64"));
    EXPECT_TRUE(cpu_feature_present(FEATURE_TSC));
    unsigned calls = fake_hw_state().cpuid_calls;
    EXPECT_GT(calls, 0u);
    fake_hw_state().cpuid.clear();  // a second read would now find nothing
    EXPECT_TRUE(cpu_feature_present(FEATURE_TSC));
    // An explicit read is skipped too, since cpuid_calls does not change. The FPU was probed only
    // once.
    read_cpu_features();
    EXPECT_EQ(fake_hw_state().cpuid_calls, calls);
    EXPECT_EQ(fake_hw_state().fpu_inits, 1u);
}

TEST_F(CpuFeatures, NumbersOutsideTheRecordAreAbsent)
{
    cpuid({leaf(0, 1, 0, 0, 0), leaf(1, signature(15, 0, 0), 0, ~0u, ~0u)});
    read_cpu_features();
    // -64 would land on `family` (15, bit 0 set) and 960 just past the words.
    for (s32 n : {-1, -33, -64, -4096, INT_MIN, 960, 961, 1 << 20, INT_MAX})
        EXPECT_FALSE(cpu_feature_present(n)) << n;
    // The read did happen, so the refusals come from the bounds check alone.
    EXPECT_TRUE(cpu_feature_present(FEATURE_RDRAND));
}

TEST_F(CpuFeatures, RdrandIsBit30OfWord4)
{
    cpuid({leaf(0, 1, 0, 0, 0), leaf(1, 0, 0, 1u << 30, 0)});
    // 158 is 4 * 32 + 30, which is word 4, bit 30.
    EXPECT_TRUE(cpu_feature_present(158));
    EXPECT_EQ(cpu_feature_record.flags[4], 1u << 30);
    // The neighbouring numbers read the neighbouring bits, which are clear.
    EXPECT_FALSE(cpu_feature_present(157));
    EXPECT_FALSE(cpu_feature_present(159));
}

struct model_case {
    const char* model;
    const char* vendor;
    s32 family, cpu_model;
    bool rdrand;
};

class CpuFeatureQemuModels : public CpuFeatures, public ::testing::WithParamInterface<model_case> {};

TEST_P(CpuFeatureQemuModels, RecordMatchesTheProcessor)
{
    const auto& c = GetParam();
    ASSERT_TRUE(fake_hw_use_cpu_model(c.model));
    EXPECT_EQ(cpu_feature_present(FEATURE_RDRAND), c.rdrand);
    EXPECT_EQ(vendor(), c.vendor);
    EXPECT_EQ(cpu_feature_record.family, c.family);
    EXPECT_EQ(cpu_feature_record.model, c.cpu_model);
    // What every x86-64 processor has.
    for (s32 n : {FEATURE_FPU, FEATURE_TSC, FEATURE_MSR, FEATURE_PAE, FEATURE_CX8, FEATURE_CMOV,
                  FEATURE_FXSR, FEATURE_SSE, FEATURE_SSE2, FEATURE_LM})
        EXPECT_TRUE(cpu_feature_present(n)) << n;
    EXPECT_FALSE(cpu_feature_present(FEATURE_NOPL));  // word 3 is never read
}

// Hyphens become underscores because gtest parameter names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, CpuFeatureQemuModels,
                         ::testing::Values(model_case{"qemu64", "AuthenticAMD", 15, 0x6b, false},
                                           model_case{"Haswell", "GenuineIntel", 6, 0x3c, true},
                                           model_case{"Skylake-Server", "GenuineIntel", 6, 0x55, true},
                                           model_case{"EPYC", "AuthenticAMD", 15, 0x01, true},
                                           model_case{"max", "AuthenticAMD", 15, 0x6b, true}),
                         [](const auto& info) {
                             std::string n = info.param.model;
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

struct eflags_case {
    const char* name;
    u32 writable, mask;
    bool toggles;
};

class EflagsToggle : public CpuFeatures, public ::testing::WithParamInterface<eflags_case> {};

TEST_P(EflagsToggle, TrueWhenAnyMaskedBitChangesAndFlagsAreRestored)
{
    const auto& c = GetParam();
    // A known starting value, so the test can check it is restored after probing.
    fake_hw_state().eflags = 0x246;
    fake_hw_state().eflags_writable = c.writable;
    EXPECT_EQ(eflags_bit_toggles(c.mask), c.toggles);
    EXPECT_EQ(fake_hw_state().eflags, 0x246u);
}

// one_of_two_bits passes because 0x40 is writable in 0x7fd5 even though AC is fixed.
INSTANTIATE_TEST_SUITE_P(
    Table, EflagsToggle,
    ::testing::Values(eflags_case{"id_writable", 0x00247fd5, EFLAGS_ID, true},
                      eflags_case{"id_fixed", 0x00047fd5, EFLAGS_ID, false},
                      eflags_case{"ac_on_a_486", 0x00047fd5, EFLAGS_AC, true},
                      eflags_case{"ac_fixed_on_a_386", 0x00007fd5, EFLAGS_AC, false},
                      eflags_case{"one_of_two_bits", 0x00007fd5, EFLAGS_AC | 0x40, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuFeatures, QueryPassesLeafAndSubleaf)
{
    // Subleaf 1 is listed before subleaf 0, so the expected values prove the subleaf is matched
    // rather than the first entry for leaf 7.
    cpuid({{7, 1, false, {1, 2, 3, 4}}, {7, 0, false, {9, 9, 9, 9}}});
    u32 a, b, c, d;
    cpuid_query(7, 1, &a, &b, &c, &d);
    EXPECT_EQ((std::vector<u32>{a, b, c, d}), (std::vector<u32>{1, 2, 3, 4}));
}

}  // namespace

namespace {

// The table that the guests run on QEMU's default model, here against the
// fake CPUID table made from that model.
TEST(CpuFeatureSharedCases, QemuDefaultModel)
{
    // A plain TEST gets no fixture, so the same clearing is done here by hand.
    fake_hw_reset();
    cpu_feature_record = {};
    std::memset(cpu_vendor_id, 0, sizeof cpu_vendor_id);
    cpu_feature_record_filled = 0;
    ASSERT_TRUE(fake_hw_use_cpu_model("qemu64"));
    unsigned seen = 0;
    // Counts each reported case through ctx and fails on any that is not ok.
    case_sink sink{[](void* ctx, const char* suite, const char* name, bool ok) {
                       ++*static_cast<unsigned*>(ctx);
                       EXPECT_TRUE(ok) << suite << ": " << name;
                   },
                   &seen};
    cpu_feature_cases_run(&sink);
    // More than 20 reports, showing the shared table actually ran.
    EXPECT_GT(seen, 20u);
    fake_hw_reset();
}

}  // namespace
