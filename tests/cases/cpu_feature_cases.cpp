// The processor feature record on QEMU's default processor model (qemu64):
// the host build against the fake CPUID table made from that model, and the
// 64-bit and 16-bit builds on the emulated processor itself.  All three must
// read the same record.
#include "decompressor/cpu_features.h"
#include "decompressor/string.h"
#include "tests/cases/case_sink.h"

namespace {

constexpr const char* SUITE = "cpu";

struct presence_case {
    const char* name;
    s32 feature;
    bool present;
};

const presence_case presence_cases[] = {
    {"fpu present", FEATURE_FPU, true},
    {"tsc present", FEATURE_TSC, true},
    {"msr present", FEATURE_MSR, true},
    {"pae present", FEATURE_PAE, true},
    {"cx8 present", FEATURE_CX8, true},
    {"cmov present", FEATURE_CMOV, true},
    {"fxsr present", FEATURE_FXSR, true},
    {"sse present", FEATURE_SSE, true},
    {"sse2 present", FEATURE_SSE2, true},
    {"long mode present", FEATURE_LM, true},
    {"rdrand absent on qemu64", FEATURE_RDRAND, false},
    {"nopl word never read", FEATURE_NOPL, false},
    {"feature -1 absent", -1, false},
    {"feature -64 absent", -64, false},
    {"feature 960 absent", 960, false},
    {"feature 0x7fffffff absent", 0x7fffffff, false},
};

}  // namespace

void cpu_feature_cases_run(const case_sink* sink)
{
    for (const auto& c : presence_cases)
        case_report(sink, SUITE, c.name, cpu_feature_present(c.feature) == c.present);

    case_report(sink, SUITE, "vendor AuthenticAMD", memcmp(cpu_vendor_id, "AuthenticAMD", 12) == 0);
    case_report(sink, SUITE, "family 15 without extended family", cpu_feature_record.family == 15);
    case_report(sink, SUITE, "level is the family", cpu_feature_record.level == 15);
    case_report(sink, SUITE, "model with extended model", cpu_feature_record.model == 0x6b);

    constexpr u32 EFLAGS_FIXED_ONE = 1u << 1;
    case_report(sink, SUITE, "id flag toggles", eflags_bit_toggles(1u << 21));
    case_report(sink, SUITE, "ac flag toggles", eflags_bit_toggles(1u << 18));
    case_report(sink, SUITE, "fixed flag bit does not toggle", !eflags_bit_toggles(EFLAGS_FIXED_ONE));

    u32 eax, ebx, ecx, edx;
    cpuid_query(0x80000000, 0, &eax, &ebx, &ecx, &edx);
    case_report(sink, SUITE, "cpuid query of the extended maximum", eax >= 0x80000001 && eax <= 0x8000ffff);
}
