#include "image/setup/cpu_check.h"

#include "decompressor/active_boot_params.h"
#include "decompressor/cmdline.h"
#include "decompressor/string.h"
#include "hw/hw.h"
#include "image/setup/format.h"

// Word 0 (leaf 1 EDX): fpu, msr, pae, cx8, cmov, fxsr, sse, sse2.
// Word 1 (leaf 0x80000001 EDX): long mode.
const u32 required_features[FEATURE_WORDS] = {0x07008161, 0x20000000};
static_assert(CPUID_1_EDX == 0 && CPUID_8000_0001_EDX == 1);

u32 missing_features[FEATURE_WORDS];

const feature_name feature_names[] = {
    {0, 0, "fpu"},   {0, 5, "msr"},   {0, 6, "pae"},   {0, 8, "cx8"},  {0, 15, "cmov"}, {0, 24, "fxsr"},
    {0, 25, "sse"},  {0, 26, "sse2"}, {1, 29, "lm"},   {3, 20, "nopl"},
    {FEATURE_WORDS - 1, 31, ""},  // the end: no position lies behind it
};

namespace {

constexpr u32 WORD0_SSE_SSE2 = 0x06000000;
constexpr u32 WORD0_CX8 = 0x00000100;
constexpr u32 WORD0_PAE = 0x00000040;

constexpr u32 HWCR_MSR = 0xc0010015;  // bit 15 hides SSE and SSE2
constexpr u64 AMD_SSE_DISABLE = 1u << 15;
constexpr u32 CENTAUR_FCR_MSR = 0x1107;
constexpr u64 CENTAUR_CX8_ENABLE = 0x82;
constexpr u32 TRANSMETA_CPUID_MASK_MSR = 0x80860004;

bool vendor_is(const char* name)
{
    const char* v = reinterpret_cast<const char*>(cpu_vendor_id);
    for (int i = 0; i < 12; i++)
        if (v[i] != name[i])
            return false;
    return true;
}

void reread_word0()
{
    cpuid_regs r;
    hw_cpuid(1, 0, &r);
    cpu_feature_record.flags[CPUID_1_EDX] = r.edx;
}

// "forcepae" counts when the scan finds it, and when there is no command
// line the setup can read (the scan answers -1 for address 0).
bool forcepae_given()
{
    u64 line = active_boot_params ? active_boot_params->hdr.cmd_line_ptr : 0;
    if (line >= CMDLINE_REALMODE_LIMIT)
        return true;
    return cmdline_scan_flag(line, "forcepae") != 0;
}

// "i386" ... "i686"; family 15 is shown as 6.
const char* level_text(int level, char* buffer)
{
    if (level == CPU_LEVEL_LONG_MODE)
        return "x86-64";
    sprintf(buffer, "i%d86", level == 15 ? 6 : level);
    return buffer;
}

}  // namespace

u32 compute_missing_features()
{
    u32 mask = 0;
    for (u32 i = 0; i < FEATURE_WORDS; i++) {
        missing_features[i] = required_features[i] & ~cpu_feature_record.flags[i];
        if (missing_features[i])
            mask |= 1u << i;
    }
    return mask;
}

u32 apply_cpu_workarounds(int level, u32 m)
{
    cpu_feature_info& cpu = cpu_feature_record;
    if (!(m & ~WORD0_SSE_SSE2) && vendor_is("AuthenticAMD")) {
        hw_wrmsr(HWCR_MSR, hw_rdmsr(HWCR_MSR) & ~AMD_SSE_DISABLE);
        reread_word0();
        return compute_missing_features();
    }
    if (!(m & ~WORD0_CX8) && vendor_is("CentaurHauls") && cpu.model > 5) {
        hw_wrmsr(CENTAUR_FCR_MSR, hw_rdmsr(CENTAUR_FCR_MSR) | CENTAUR_CX8_ENABLE);
        cpu.flags[CPUID_1_EDX] |= WORD0_CX8;
        return compute_missing_features();
    }
    if (vendor_is("GenuineTMx86")) {
        // The mask register hides CPUID bits; open it for one read.
        u64 saved = hw_rdmsr(TRANSMETA_CPUID_MASK_MSR);
        hw_wrmsr(TRANSMETA_CPUID_MASK_MSR, (saved & 0xffffffff00000000ull) | 0xffffffffu);
        reread_word0();
        hw_wrmsr(TRANSMETA_CPUID_MASK_MSR, saved);
        return compute_missing_features();
    }
    // Some Pentium M processors have working PAE but do not report it.
    if (!(m & ~WORD0_PAE) && vendor_is("GenuineIntel") && level == 6 && (cpu.model & ~4) == 9) {
        if (forcepae_given()) {
            puts("WARNING: Forcing PAE in CPU flags\n");
            cpu.flags[CPUID_1_EDX] |= WORD0_PAE;
            return compute_missing_features();
        }
        puts("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
    }
    return 1;
}

int evaluate_cpu(int* level_out, int* required_level_out, const u32** missing_out)
{
    cpu_feature_info& cpu = cpu_feature_record;
    memset(cpu.flags, 0, sizeof cpu.flags);
    // The words were just cleared: they must be read again.
    cpu_feature_record_filled = 0;
    int level = 3;
    if (eflags_bit_toggles(EFLAGS_AC))
        level = 4;
    cpu.level = level;
    read_cpu_features();
    level = cpu.level;

    u32 mask = compute_missing_features();
    if (cpu.flags[CPUID_8000_0001_EDX] & (1u << (FEATURE_LM % 32)))
        level = CPU_LEVEL_LONG_MODE;
    cpu.level = level;

    // Without long mode, lm is missing and the mask has bit 1 as well: the
    // work-arounds only ever run on a processor with long mode, so the PAE
    // one (level 6) never does from here.
    if (mask == 1)
        mask = apply_cpu_workarounds(level, missing_features[CPUID_1_EDX]);

    if (missing_out)
        *missing_out = mask ? missing_features : nullptr;
    if (level_out)
        *level_out = level;
    if (required_level_out)
        *required_level_out = CPU_LEVEL_LONG_MODE;
    return level < CPU_LEVEL_LONG_MODE || mask ? -1 : 0;
}

int check_cpu_support()
{
    int level, required;
    const u32* missing;
    evaluate_cpu(&level, &required, &missing);

    if (level < required) {
        // Levels print as at most five characters ("i1486").
        char text[16];
        printf("This kernel requires an %s CPU, ", level_text(required, text));
        printf("but only detected an %s CPU.\n", level_text(level, text));
        return -1;
    }
    if (!missing)
        return 0;

    puts("This kernel requires the following features not present on the CPU:\n");
    // One forward walk through the sorted names over every position.
    const feature_name* name = feature_names;
    for (u32 i = 0; i < FEATURE_WORDS; i++) {
        for (u32 j = 0; j < 32; j++) {
            if (name->word < i || (name->word == i && name->bit < j))
                name++;
            if (!(missing[i] & (1u << j)))
                continue;
            if (name->word == i && name->bit == j && name->name[0])
                printf("%s ", name->name);
            else
                printf("%d:%d ", (int)i, (int)j);
        }
    }
    puts("\n");
    return -1;
}
