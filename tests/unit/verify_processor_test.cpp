// verify_processor: the image's assembly, run against the fake CPUID and MSR
// tables through the host build of the CPU seam.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/fake/fake_hw.h"
#include "image/host/cpu_seam_fake.h"
#include "image/verify_processor.h"
#include "tests/cases/case_sink.h"

namespace {

// Key into the fake MSR table and the filter used by misc_enable_writes.
constexpr u32 MISC_ENABLE = 0x1a0;
// The tests expect only this bit of MISC_ENABLE to change: a write must equal the old value &
// ~XD_DISABLE.
constexpr u64 XD_DISABLE = 1ull << 34;
// Default leaf 1 EDX; EveryRequiredLeafOneBitIsNeeded removes each of its set bits in turn and
// expects refusal every time.
constexpr u32 REQUIRED_EDX = 0x07008161;
// Bit 29 of leaf 0x80000001 EDX; with it clear, verify_processor returns 1.
constexpr u32 LONG_MODE = 1u << 29;
// Set on entry by call_with_flags in one test, which then checks the seam never saw it set.
constexpr u32 EFLAGS_DF = 1u << 10;

// Fields follow the order in which the three registers spell the vendor text; install puts each
// into its own register of leaf 0.
struct vendor {
    u32 ebx, edx, ecx;
};
constexpr vendor INTEL = {0x756e6547, 0x49656e69, 0x6c65746e};  // GenuineIntel
constexpr vendor AMD = {0x68747541, 0x69746e65, 0x444d4163};    // AuthenticAMD
// Differs from INTEL only in the low byte of ecx, so a vendor check must compare all three words
// to tell them apart.
constexpr vendor NEAR_INTEL = {0x756e6547, 0x49656e69, 0x6c65746f};

// leaf 1 EAX from family and model as the processor encodes them
constexpr u32 signature(u32 family, u32 model, u32 ext_model = 0, u32 ext_family = 0)
{
    // Stepping stays 0. For example, signature(6, 13) = 0x6d0 and signature(0xf, 1, 0, 0xa) =
    // 0xa00f10.
    return (ext_family << 20) | (ext_model << 16) | (family << 8) | (model << 4);
}

// The defaults describe a processor the routine accepts; each test changes only the fields it
// exercises.
struct processor {
    u32 max_leaf = 0xd;
    vendor id = INTEL;
    u32 leaf1_eax = signature(6, 13);
    u32 leaf1_edx = REQUIRED_EDX;
    u32 max_ext_leaf = 0x80000008;
    u32 ext1_edx = LONG_MODE;
    // When false, install leaves MISC_ENABLE out of the fake MSR table.
    bool has_misc_enable = true;
    u64 misc_enable = 0x850089;
};

void install(const processor& p)
{
    // Resets both the fake and the seam log, so each check afterwards sees only the next call.
    fake_hw_reset();
    cpu_seam_log_reset();
    // Entries answer leaves 0, 1, 0x80000000 and 0x80000001 at subleaf 0. EAX of leaves 0 and
    // 0x80000000 carries the highest leaf the routine may query.
    const fake_cpuid_entry table[] = {
        {0, 0, true, {p.max_leaf, p.id.ebx, p.id.ecx, p.id.edx}},
        {1, 0, true, {p.leaf1_eax, 0, 0, p.leaf1_edx}},
        {0x80000000, 0, true, {p.max_ext_leaf, 0, 0, 0}},
        {0x80000001, 0, true, {0, 0, 0, p.ext1_edx}},
    };
    fake_hw_set_cpuid(table, sizeof table / sizeof table[0]);
    if (p.has_misc_enable)
        fake_hw_state().msrs[MISC_ENABLE] = p.misc_enable;
}

// Calls the routine with the given flags set (from the list DF, AC and the
// arithmetic flags) and returns its result and the flags after it.
struct call_result {
    // Low 32 bits of RAX; 0 means accepted and 1 refused in these tests.
    int value;
    // RFLAGS captured right after the call returns, before the asm restores DF and the flags.
    u64 flags_after;
};

// ORs flags_in into the current RFLAGS, so it can only add flags, never clear them. After the call
// it records RFLAGS, then clears DF and loads a fixed flags value so the compiled code after the
// asm runs with DF clear. RCX, RDX and XMM0-15 are clobbers because the routine or the fake may
// change them.
call_result call_with_flags(u64 flags_in)
{
    u64 result, after;
    // The call clobbers the red zone of this frame, and the fake behind the
    // seam may use vector registers.
    asm volatile(
        "subq $128, %%rsp\n\t"
        "pushfq\n\t"
        "orq %[in], (%%rsp)\n\t"
        "popfq\n\t"
        "call verify_processor\n\t"
        "pushfq\n\t"
        "popq %[after]\n\t"
        "cld\n\t"
        "pushq $0x202\n\t"
        "popfq\n\t"
        "addq $128, %%rsp\n\t"
        : "=a"(result), [after] "=&r"(after)
        : [in] "r"(flags_in)
        : "rcx", "rdx", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
          "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    // Only EAX is the result; for example, RAX 0xffffffff00000001 yields 1.
    return {(int)(u32)result, after};
}

int run(const processor& p)
{
    install(p);
    return call_with_flags(0).value;
}

// Keeps only MISC_ENABLE entries, in write order, so writes to other MSRs do not change the
// counts.
std::vector<std::pair<u32, u64>> misc_enable_writes()
{
    std::vector<std::pair<u32, u64>> w;
    for (auto& e : fake_hw_state().msr_writes)
        if (e.first == MISC_ENABLE)
            w.push_back(e);
    return w;
}

TEST(VerifyProcessor, NoLeafOneRefusesBeforeAnythingElse)
{
    processor p;
    // With the highest leaf 0, leaf 1 is out of range, so the routine must stop after leaf 0
    // without touching any MSR.
    p.max_leaf = 0;
    EXPECT_EQ(run(p), 1);
    EXPECT_EQ(cpu_seam_log_state().cpuid_leaves, std::vector<u32>{0});
    EXPECT_TRUE(cpu_seam_log_state().msr_reads.empty());
    EXPECT_TRUE(fake_hw_state().msr_writes.empty());
}

TEST(VerifyProcessor, ModernProcessorsPass)
{
    processor intel;
    EXPECT_EQ(run(intel), 0);
    processor amd;
    amd.id = AMD;
    amd.leaf1_eax = signature(0xf, 1, 0, 0xa);
    EXPECT_EQ(run(amd), 0);
    // Checked after the AMD run only, because install reset the log; the four leaves must come in
    // this order.
    EXPECT_EQ(cpu_seam_log_state().cpuid_leaves, (std::vector<u32>{0, 1, 0x80000000, 0x80000001}));
}

struct xd_case {
    const char* name;
    vendor id;
    u32 leaf1_eax;
    u64 misc_enable;
    // Expects exactly one MSR read in total, not just reads of MISC_ENABLE.
    bool msr_read;
    bool cleared;
};

TEST(VerifyProcessor, IntelXdDisableIsClearedOnlyFromFamilySixModelThirteen)
{
    // This is XD_DISABLE | 0x850089, the processor default with bit 34 added.
    const u64 other_bits = 0x400850089ull;  // bit 34 beside bits that must survive
    // Model 12 of family 6 is neither read nor written, while model 10 with ext model 1 is read
    // and cleared. Family 5 is skipped even with ext model 0xf. An already clear bit is read but
    // not written. The AMD and NEAR_INTEL cases are never read.
    const xd_case cases[] = {
        {"family 6 model 12", INTEL, signature(6, 12), other_bits, false, false},
        {"family 6 model 13", INTEL, signature(6, 13), other_bits, true, true},
        {"family 6 ext model 1 model 10", INTEL, signature(6, 10, 1), other_bits, true, true},
        {"family 15 model 0", INTEL, signature(15, 0), other_bits, true, true},
        {"family 15 any model", INTEL, signature(15, 6, 0xf), other_bits, true, true},
        {"family 5", INTEL, signature(5, 15, 0xf), other_bits, false, false},
        {"family 6 + ext family", INTEL, signature(6, 1, 0, 1), other_bits, true, true},
        {"bit already clear", INTEL, signature(6, 13), other_bits & ~XD_DISABLE, true, false},
        {"AMD family 15", AMD, signature(15, 0), other_bits, false, false},
        {"vendor one letter off", NEAR_INTEL, signature(6, 13), other_bits, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        processor p;
        p.id = c.id;
        p.leaf1_eax = c.leaf1_eax;
        p.misc_enable = c.misc_enable;
        // Every case returns 0, so the XD handling never refuses a processor.
        EXPECT_EQ(run(p), 0);
        EXPECT_EQ(cpu_seam_log_state().msr_reads.size(), c.msr_read ? 1u : 0u);
        auto writes = misc_enable_writes();
        if (c.cleared) {
            // ASSERT ends the whole test on a wrong count, so writes[0] is never read from an
            // empty vector.
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].second, c.misc_enable & ~XD_DISABLE);
        } else {
            EXPECT_TRUE(writes.empty());
            // Without a write, the stored value must still hold bit 34 along with the other bits.
            EXPECT_EQ(fake_hw_state().msrs[MISC_ENABLE], c.misc_enable);
        }
    }
}

TEST(VerifyProcessor, EveryRequiredLeafOneBitIsNeeded)
{
    for (unsigned bit = 0; bit < 32; bit++) {
        if (!(REQUIRED_EDX & (1u << bit)))
            continue;
        SCOPED_TRACE("missing leaf 1 EDX bit " + std::to_string(bit));
        processor p;
        // Example: bit 0 is set in 0x07008161, so that pass uses EDX 0xfffffffe.
        p.leaf1_edx = 0xffffffffu & ~(1u << bit);
        EXPECT_EQ(run(p), 1);  // long mode is still reported
    }
    processor extra;
    extra.leaf1_edx = 0xffffffffu;
    // All ones passes, so bits outside REQUIRED_EDX are ignored.
    EXPECT_EQ(run(extra), 0);
}

TEST(VerifyProcessor, ExtendedLeafBoundaryAndLongMode)
{
    struct {
        const char* name;
        u32 max_ext;
        u32 ext1_edx;
        // Expected result: 0 when accepted, 1 when refused.
        int expect;
    } cases[] = {
        {"highest extended leaf 0x80000001", 0x80000001, LONG_MODE, 0},
        {"highest extended leaf 0x80000000", 0x80000000, LONG_MODE, 1},
        {"no extended leaves (garbage below)", 0x0000000d, LONG_MODE, 1},
        {"long mode missing", 0x80000008, 0xffffffffu & ~LONG_MODE, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        processor p;
        p.max_ext_leaf = c.max_ext;
        p.ext1_edx = c.ext1_edx;
        EXPECT_EQ(run(p), c.expect);
    }
    // refused at the boundary without reading leaf 0x80000001
    processor p;
    p.max_ext_leaf = 0x80000000;
    run(p);
    // The last leaf logged is 0x80000000, so leaf 0x80000001 was never queried.
    EXPECT_EQ(cpu_seam_log_state().cpuid_leaves.back(), 0x80000000u);
}

TEST(VerifyProcessor, CallerFlagsComeBackAndAreClearInside)
{
    // DF | CF | SF | OF = 0xc81.
    const u64 caller = EFLAGS_DF | 0x1 /* CF */ | 0x80 /* SF */ | 0x800 /* OF */;
    for (bool usable : {true, false}) {
        SCOPED_TRACE(usable ? "usable" : "refused");
        processor p;
        // EDX 0 drops long mode and takes the refusing path.
        p.ext1_edx = usable ? LONG_MODE : 0;
        install(p);
        call_result r = call_with_flags(caller);
        EXPECT_EQ(r.value, usable ? 0 : 1);
        // Only the caller's four bits are compared; other flags may differ after the call.
        EXPECT_EQ(r.flags_after & caller, caller);
        // at every CPUID and MSR access the direction flag was clear
        EXPECT_EQ(cpu_seam_log_state().flags_seen & EFLAGS_DF, 0u);
    }
}

// Loads a 64-bit pattern into RBX and compares all 64 bits after the call. RBX is listed as a
// clobber so the compiler keeps none of its own values there.
TEST(VerifyProcessor, KeepsEbx)
{
    install(processor{});
    u64 rbx_after;
    asm volatile(
        "movabsq $0x1122334455667788, %%rbx\n\t"
        "subq $128, %%rsp\n\t"
        "call verify_processor\n\t"
        "addq $128, %%rsp\n\t"
        "movq %%rbx, %[out]\n\t"
        : [out] "=r"(rbx_after)
        :
        : "rax", "rbx", "rcx", "rdx", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
          "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    EXPECT_EQ(rbx_after, 0x1122334455667788ull);
}

// Every processor model QEMU emulates for the boot tests can run the kernel;
// the Intel ones among them have MSR 0x1a0 read (and bit 34 cleared when the
// firmware set it).
TEST(VerifyProcessor, QemuProcessorModels)
{
    // The flag marks the models expected to read MISC_ENABLE and clear bit 34.
    const struct {
        const char* model;
        bool intel_family_6_model_13_up;
    } models[] = {{"qemu64", false}, {"Haswell", true}, {"Skylake-Server", true}, {"EPYC", false}, {"max", false}};
    for (const auto& m : models) {
        SCOPED_TRACE(m.model);
        // Resets by hand because install is not used; fake_hw_use_cpu_model supplies the CPUID
        // table instead.
        fake_hw_reset();
        cpu_seam_log_reset();
        ASSERT_TRUE(fake_hw_use_cpu_model(m.model));
        // Bit 0 beside bit 34 shows the other bits survive: the expected value is 1 for the marked
        // models and unchanged for the rest.
        fake_hw_state().msrs[MISC_ENABLE] = XD_DISABLE | 1;
        EXPECT_EQ(call_with_flags(0).value, 0);
        EXPECT_EQ(cpu_seam_log_state().msr_reads.size(), m.intel_family_6_model_13_up ? 1u : 0u);
        EXPECT_EQ(fake_hw_state().msrs[MISC_ENABLE], m.intel_family_6_model_13_up ? 1u : XD_DISABLE | 1);
    }
}

TEST(VerifyProcessor, SharedCasesOnQemu64)
{
    fake_hw_reset();
    cpu_seam_log_reset();
    ASSERT_TRUE(fake_hw_use_cpu_model("qemu64"));
    unsigned seen = 0;
    // The callback captures nothing and reaches the counter only through its ctx pointer, &seen;
    // each reported case must be ok.
    case_sink sink{[](void* ctx, const char* suite, const char* name, bool ok) {
                       ++*static_cast<unsigned*>(ctx);
                       EXPECT_TRUE(ok) << suite << ": " << name;
                   },
                   &seen};
    verify_processor_cases_run(&sink);
    // Exactly two shared cases must report.
    EXPECT_EQ(seen, 2u);
}

}  // namespace
