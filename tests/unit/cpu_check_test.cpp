/*
 * Tests the setup-stage CPU check, which covers check_cpu_support, evaluate_cpu,
 * compute_missing_features and apply_cpu_workarounds, against the fake hardware's CPUID table,
 * MSRs and EFLAGS. Each test builds a processor, either from a QEMU model name or from a processor
 * struct turned into CPUID leaves. It runs the check and compares the result, the text caught by
 * format_capture and the MSR writes the fake logged. SetUp resets the fake and clears the shared
 * cpu_feature_record and its filled flag, so the next check reads CPUID again. It also maps a
 * small low-memory page for the command line. Tests that loop over several processors call SetUp
 * again for each one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "decompressor/active_boot_params.h"
#include "decompressor/cpu_features.h"
#include "hw/fake/fake_hw.h"
#include "image/setup/cpu_check.h"
#include "tests/cases/format_capture.h"

namespace {

// A leaf 1 EDX value that, together with LM, lets a processor pass. Cases clear bits from it to
// make single features missing.
constexpr u32 WORD0_REQUIRED = 0x07008161;
// SSE2 is a leaf 1 EDX bit and LM a leaf 0x80000001 EDX bit, as the cases below use them.
constexpr u32 SSE2 = 1u << 26;
constexpr u32 LM = 1u << 29;

// A processor as CPUID describes it.
struct processor {
    // Twelve characters, read by text_word in three four-byte pieces. Family is kept to four bits,
    // and a model above 15 puts its high nibble in the extended model field.
    const char* vendor;
    u32 family, model;
    u32 edx1;     // leaf 1 EDX
    u32 ext_edx;  // leaf 0x80000001 EDX
};

// Packs four characters with the first one in the lowest byte, the way CPUID returns vendor text
// in a register.
u32 text_word(const char* s) { return (u32)(u8)s[0] | (u32)(u8)s[1] << 8 | (u32)(u8)s[2] << 16 | (u32)(u8)s[3] << 24; }

std::vector<fake_cpuid_entry> cpuid_table(const processor& p)
{
    // Family goes in bits 8-11, the model's low nibble in bits 4-7 and its high nibble in bits
    // 16-19. For example, family 6 model 60 (0x3c) gives 0x600 | 0xc0 | 0x30000 = 0x306c0. No
    // extended family is ever set.
    u32 eax1 = (p.family & 0xf) << 8 | (p.model & 0xf) << 4 | (p.model >> 4) << 16;
    // Leaf 0 places the vendor in EBX, EDX, ECX order, so the piece at +8 goes in ECX. Leaf
    // 0x80000000 reports 0x80000008 so that leaf 0x80000001 is in range. There is no leaf 7 entry.
    return {
        {0, 0, true, {4, text_word(p.vendor), text_word(p.vendor + 8), text_word(p.vendor + 4)}},
        {1, 0, true, {eax1, 0, 0, p.edx1}},
        {0x80000000, 0, true, {0x80000008, 0, 0, 0}},
        {0x80000001, 0, true, {0, 0, 0, p.ext_edx}},
    };
}

class CpuCheck : public ::testing::Test {
protected:
    // The check reads this through active_boot_params. It starts zeroed apart from cmd_line_ptr.
    boot_params bp{};
    // Backs the physical window at 0x9000. It is never re-zeroed between repeated SetUp calls.
    u8 low_memory[0x100]{};

    void SetUp() override
    {
        fake_hw_reset();
        // Without clearing the filled flag, a second test would reuse the previous processor's
        // record instead of reading CPUID.
        cpu_feature_record = {};
        cpu_feature_record_filled = 0;
        // The command line sits below 1 MiB, where the setup can read it.
        fake_hw_state().phys_windows.push_back({0x9000, low_memory, sizeof low_memory});
        bp.hdr.cmd_line_ptr = 0x9000;
        active_boot_params = &bp;
        format_capture_begin();
    }

    void TearDown() override
    {
        // Keeps later code from reading this fixture's bp after it is destroyed.
        active_boot_params = nullptr;
        fake_hw_reset();
    }

    void use(const processor& p)
    {
        auto t = cpuid_table(p);
        fake_hw_set_cpuid(t.data(), t.size());
    }

    // strncpy pads up to 255 bytes with zeros, so a short line fully replaces a longer earlier
    // one. The last byte stays zero, so the text is always terminated.
    void command_line(const char* text) { std::strncpy(reinterpret_cast<char*>(low_memory), text, sizeof low_memory - 1); }

    std::string printed() { return format_capture_text(); }
};

// Shared by every case whose processor lacks long mode and is read as family 6 or 15.
const char* const kLevelReport686 = "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\n";
const char* const kFeatureHeader = "This kernel requires the following features not present on the CPU:\n";

// Each model must pass evaluate_cpu at level 64 with nothing missing, print nothing and write no
// MSR.
TEST_F(CpuCheck, QemuModelsWithLongModePassSilently)
{
    for (const char* model : {"qemu64", "Haswell", "Skylake-Server", "EPYC", "max"}) {
        // Restores the fresh state for each model. On the first pass this repeats the fixture's
        // own SetUp.
        SetUp();
        ASSERT_TRUE(fake_hw_use_cpu_model(model));
        int level = 0, required = 0;
        // Starts non-null, so the nullptr expectation shows that evaluate_cpu wrote it.
        const u32* missing = missing_features;
        EXPECT_EQ(evaluate_cpu(&level, &required, &missing), 0) << model;
        EXPECT_EQ(level, 64) << model;
        EXPECT_EQ(required, 64) << model;
        EXPECT_EQ(missing, nullptr) << model;
        EXPECT_EQ(check_cpu_support(), 0) << model;
        EXPECT_EQ(printed(), "") << model;
        EXPECT_TRUE(fake_hw_state().msr_writes.empty()) << model;
    }
}

struct refusal_case {
    const char* name;
    processor cpu;
    u32 eflags_writable;  // what software can toggle: ID = CPUID exists, AC = a 486
    const char* output;
};

class CpuCheckRefusal : public CpuCheck, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(CpuCheckRefusal, PrintsWhyAndFails)
{
    const auto& c = GetParam();
    use(c.cpu);
    // Set after use(), overriding which EFLAGS bits the fake lets software toggle.
    fake_hw_state().eflags_writable = c.eflags_writable;
    EXPECT_EQ(check_cpu_support(), -1);
    EXPECT_EQ(printed(), c.output);
}

// ID and AC can both toggle here, since the two masks below clear them one at a time.
constexpr u32 ALL_FLAGS = 0x00247fd5;
constexpr u32 NO_CPUID = ALL_FLAGS & ~EFLAGS_ID;
constexpr u32 NO_CPUID_NO_AC = NO_CPUID & ~EFLAGS_AC;

// A processor without long mode gets only the level report, even if base features are also
// missing, as in no_sse2_and_no_lm. With LM present, each missing name is printed followed by a
// space, and the line ends in a newline. The Centaur case uses model 5, where the cx8 is not
// switched on, unlike model 9 below.
INSTANTIATE_TEST_SUITE_P(
    Table, CpuCheckRefusal,
    ::testing::Values(
        // QEMU's 32-bit model: a family-6 Intel processor without long mode.
        refusal_case{"qemu32_like", {"GenuineIntel", 6, 6, 0x0781abfd, 0}, ALL_FLAGS, kLevelReport686},
        refusal_case{"family_15_reads_i686", {"GenuineIntel", 15, 2, 0x0781abfd, 0}, ALL_FLAGS, kLevelReport686},
        refusal_case{"pentium_i586", {"GenuineIntel", 5, 2, 0x000001bf, 0}, ALL_FLAGS,
                     "This kernel requires an x86-64 CPU, but only detected an i586 CPU.\n"},
        // A 486 has no CPUID, but its AC flag toggles.
        refusal_case{"i486_without_cpuid", {"GenuineIntel", 4, 0, 0, 0}, NO_CPUID,
                     "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\n"},
        refusal_case{"i386", {"GenuineIntel", 3, 0, 0, 0}, NO_CPUID_NO_AC,
                     "This kernel requires an x86-64 CPU, but only detected an i386 CPU.\n"},
        // Missing base features hide behind the level report.
        refusal_case{"no_sse2_and_no_lm", {"GenuineIntel", 6, 15, WORD0_REQUIRED & ~SSE2, 0}, ALL_FLAGS,
                     kLevelReport686},
        refusal_case{"intel_without_sse2", {"GenuineIntel", 6, 60, WORD0_REQUIRED & ~SSE2, LM}, ALL_FLAGS,
                     "This kernel requires the following features not present on the CPU:\nsse2 \n"},
        // The names are found by one walk in position order, all of word 0.
        refusal_case{"every_base_feature_missing", {"GenuineIntel", 6, 60, 0, LM}, ALL_FLAGS,
                     "This kernel requires the following features not present on the CPU:\n"
                     "fpu msr pae cx8 cmov fxsr sse sse2 \n"},
        refusal_case{"centaur_model_5_keeps_cx8_off", {"CentaurHauls", 6, 5, WORD0_REQUIRED & ~0x100u, LM}, ALL_FLAGS,
                     "This kernel requires the following features not present on the CPU:\ncx8 \n"}),
    [](const auto& info) { return std::string(info.param.name); });

// QEMU's 64-bit model is an AMD one: without SSE2 the AMD work-around
// tries the vendor register first, and the feature report follows.
TEST_F(CpuCheck, Qemu64WithoutSse2TriesTheAmdRegisterThenListsSse2)
{
    // qemu64 with SSE2 cleared from leaf 1 EDX and LM left in place, so the feature path is taken.
    ASSERT_TRUE(fake_hw_use_cpu_model("qemu64"));
    for (auto& e : fake_hw_state().cpuid)
        if (e.leaf == 1)
            e.regs.edx &= ~SSE2;
    // Bit 15 is set along with 0x10. The expected write clears only bit 15 and keeps 0x10. No
    // msr_written hook is set, so leaf 1 still lacks SSE2 after the write.
    fake_hw_state().msrs[0xc0010015] = 0x8000 | 0x10;
    EXPECT_EQ(check_cpu_support(), -1);
    EXPECT_EQ(printed(), std::string(kFeatureHeader) + "sse2 \n");
    // Exactly one write, so the register is not put back afterwards.
    ASSERT_EQ(fake_hw_state().msr_writes.size(), 1u);
    EXPECT_EQ(fake_hw_state().msr_writes[0], (std::pair<u32, u64>{0xc0010015, 0x10}));
}

// An AMD processor whose SSE and SSE2 are switched off by bit 15 of the
// register: clearing it brings them back, and the processor passes.
TEST_F(CpuCheck, AmdRegisterBringsBackSseAndSse2)
{
    // Family 15 AMD with SSE2 and bit 25 cleared. The test's comment names these as SSE and SSE2.
    use({"AuthenticAMD", 15, 4, WORD0_REQUIRED & ~(SSE2 | 1u << 25), LM});
    fake_hw_state().msrs[0xc0010015] = 0x8000;
    // Acts like the hardware, restoring leaf 1 EDX once bit 15 is written clear. The pass
    // therefore shows that the check reads leaf 1 again after the write.
    fake_hw_state().msr_written = [](u32 msr, u64 value) {
        if (msr == 0xc0010015 && !(value & 0x8000))
            for (auto& e : fake_hw_state().cpuid)
                if (e.leaf == 1)
                    e.regs.edx = WORD0_REQUIRED;
    };
    EXPECT_EQ(check_cpu_support(), 0);
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(fake_hw_state().msrs[0xc0010015], 0u);
    // The record holds the value read after the write, not the first one.
    EXPECT_EQ(cpu_feature_record.flags[CPUID_1_EDX], WORD0_REQUIRED);
}

TEST_F(CpuCheck, CentaurRegisterSwitchesOnCx8)
{
    use({"CentaurHauls", 6, 9, WORD0_REQUIRED & ~0x100u, LM});
    // The expected value adds 0x82 to the low bits and keeps the upper bits. No hook is set, so
    // leaf 1 still lacks cx8 after the write, yet the check passes.
    fake_hw_state().msrs[0x1107] = 0xffff000000000001ull;
    EXPECT_EQ(check_cpu_support(), 0);
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(fake_hw_state().msrs[0x1107], 0xffff000000000083ull);
}

// Transmeta: the CPUID mask register is opened for one read of leaf 1 and
// put back, whatever is missing.
TEST_F(CpuCheck, TransmetaReadsLeaf1ThroughTheOpenedMask)
{
    use({"GenuineTMx86", 6, 4, WORD0_REQUIRED & ~SSE2, LM});
    fake_hw_state().msrs[0x80860004] = 0x1234567800000fffull;
    // Leaf 1 shows the full EDX only while the low half of the mask register is all ones.
    fake_hw_state().msr_written = [](u32 msr, u64 value) {
        if (msr == 0x80860004)
            for (auto& e : fake_hw_state().cpuid)
                if (e.leaf == 1)
                    e.regs.edx = (u32)value == 0xffffffffu ? WORD0_REQUIRED : WORD0_REQUIRED & ~SSE2;
    };
    EXPECT_EQ(check_cpu_support(), 0);
    EXPECT_EQ(printed(), "");
    // First the low half is opened and the high half kept, then the exact original value is
    // written back.
    std::vector<std::pair<u32, u64>> want{{0x80860004, 0x12345678ffffffffull}, {0x80860004, 0x1234567800000fffull}};
    EXPECT_EQ(fake_hw_state().msr_writes, want);
}

// A base feature missing together with long mode: no work-around runs.
TEST_F(CpuCheck, MissingLongModeSkipsTheWorkArounds)
{
    // AMD family 6 lacking both SSE2 and LM.
    use({"AuthenticAMD", 6, 2, WORD0_REQUIRED & ~SSE2, 0});
    const u32* missing = nullptr;
    int level = 0;
    // required may be passed as null.
    EXPECT_EQ(evaluate_cpu(&level, nullptr, &missing), -1);
    // 3 sets bit 0 for word 0, where sse2 is missing, and bit 1 for word 1, where lm is missing.
    // In the PAE tests the same call returns 1 when only PAE is missing.
    EXPECT_EQ(compute_missing_features(), 3u);
    EXPECT_EQ(missing, missing_features);
    EXPECT_EQ(level, 6);
    EXPECT_TRUE(fake_hw_state().msr_writes.empty());
    // Not even a read of an unknown MSR took place, so no vendor register was touched.
    EXPECT_EQ(fake_hw_state().unknown_msr_reads, 0u);
}

// The Intel PAE work-around needs level 6, that is, no long mode; but then
// word 1 misses lm and the work-arounds are never tried.  Through
// evaluate_cpu such a processor only gets the level report ...
TEST_F(CpuCheck, PentiumMWithoutPaeGetsOnlyTheLevelReport)
{
    for (const char* line : {"", "forcepae"}) {
        SetUp();
        command_line(line);
        use({"GenuineIntel", 6, 13, WORD0_REQUIRED & ~0x40u, 0});
        EXPECT_EQ(check_cpu_support(), -1) << line;
        EXPECT_EQ(printed(), kLevelReport686) << line;
        // The PAE bit stays clear in the record even with forcepae, because no work-around ran.
        EXPECT_EQ(cpu_feature_record.flags[CPUID_1_EDX] & 0x40u, 0u) << line;
    }
}

// ... so the work-around itself is tested directly.
struct pae_case {
    const char* name;
    u32 model;
    const char* line;  // nullptr: no command line
    u32 cmd_line_ptr;  // used when line is nullptr
    // Whether the case expects PAE to be forced into the record.
    bool forced;
};

class CpuCheckIntelPae : public CpuCheck, public ::testing::WithParamInterface<pae_case> {};

TEST_P(CpuCheckIntelPae, WarnsAndForcesOnlyWhenAsked)
{
    const auto& c = GetParam();
    if (c.line)
        command_line(c.line);
    else
        bp.hdr.cmd_line_ptr = c.cmd_line_ptr;
    // LM is set, so only PAE is missing. apply_cpu_workarounds is then called directly with level
    // 6 and the PAE bit 0x40.
    use({"GenuineIntel", 6, c.model, WORD0_REQUIRED & ~0x40u, LM});
    read_cpu_features();
    ASSERT_EQ(compute_missing_features(), 1u);
    // Returns the missing-word mask left after the work-around: 0 once PAE is forced, 1 when it is
    // still missing.
    u32 mask = apply_cpu_workarounds(6, 0x40);
    if (c.forced) {
        EXPECT_EQ(printed(), "WARNING: Forcing PAE in CPU flags\n");
        EXPECT_EQ(mask, 0u);
        EXPECT_NE(cpu_feature_record.flags[CPUID_1_EDX] & 0x40u, 0u);
    } else {
        EXPECT_EQ(printed(), "WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
        EXPECT_EQ(mask, 1u);
        EXPECT_EQ(cpu_feature_record.flags[CPUID_1_EDX] & 0x40u, 0u);
    }
}

// forcepae counts only as a whole word, so "noforcepae forcepae=1" does not force. A zero pointer
// and a pointer at 0x100000, above the mapped window, are both expected to force PAE.
INSTANTIATE_TEST_SUITE_P(
    Table, CpuCheckIntelPae,
    ::testing::Values(pae_case{"model_13_plain", 13, "quiet", 0, false},
                      pae_case{"model_9_plain", 9, "", 0, false},
                      pae_case{"model_13_forcepae", 13, "quiet forcepae", 0, true},
                      pae_case{"model_9_forcepae", 9, "forcepae", 0, true},
                      pae_case{"forcepae_inside_a_word", 13, "noforcepae forcepae=1", 0, false},
                      pae_case{"no_command_line", 13, nullptr, 0, true},
                      pae_case{"command_line_above_1_MiB", 13, nullptr, 0x100000, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CpuCheck, IntelPaeNeedsModel9Or13AndLevel6)
{
    // Models other than 9 and 13 get neither a warning nor the forced bit, and PAE stays missing.
    for (u32 model : {8u, 11u, 14u}) {
        SetUp();
        use({"GenuineIntel", 6, model, WORD0_REQUIRED & ~0x40u, LM});
        read_cpu_features();
        compute_missing_features();
        EXPECT_EQ(apply_cpu_workarounds(6, 0x40), 1u) << model;
        EXPECT_EQ(printed(), "") << model;
    }
    SetUp();
    use({"GenuineIntel", 6, 13, WORD0_REQUIRED & ~0x40u, LM});
    read_cpu_features();
    compute_missing_features();
    // Model 13 at level 64 is also left alone.
    EXPECT_EQ(apply_cpu_workarounds(64, 0x40), 1u);
    EXPECT_EQ(printed(), "");
}

// Evaluating twice gives the same answer: the cleared record is read again.
TEST_F(CpuCheck, SecondEvaluationReadsTheProcessorAgain)
{
    ASSERT_TRUE(fake_hw_use_cpu_model("Haswell"));
    // Nothing is reset between the two calls, yet both pass.
    EXPECT_EQ(evaluate_cpu(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(evaluate_cpu(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(cpu_feature_record.level, 64);
}

TEST(CpuCheckTables, NamesAreSortedAndEndAtTheLastPosition)
{
    const feature_name* n = feature_names;
    // Stops on the entry just before the terminator, whose name is empty.
    for (; n[1].name[0]; n++)
        EXPECT_LT(n->word * 32 + n->bit, n[1].word * 32 + n[1].bit) << n->name;
    // The terminator carries the last possible position, word FEATURE_WORDS - 1, bit 31.
    EXPECT_EQ(n[1].word, FEATURE_WORDS - 1);
    EXPECT_EQ(n[1].bit, 31);
    // Every required bit has a name.
    for (u32 w = 0; w < FEATURE_WORDS; w++)
        for (u32 b = 0; b < 32; b++) {
            if (!(required_features[w] & (1u << b)))
                continue;
            bool named = false;
            // Searches the whole list for each required bit up to the empty-name terminator.
            for (const feature_name* f = feature_names; f->name[0]; f++)
                named |= f->word == w && f->bit == b;
            EXPECT_TRUE(named) << w << ":" << b;
        }
}

}  // namespace
