// What the processor reports through CPUID, read once per stage, and a test
// of single feature bits.  The real-mode setup carries its own instance
// (16-bit build of the same source).
#pragma once

#include "records/types.h"

// Feature words of the record; only these are read, the others stay 0.
enum cpuid_leafs : u32 {
    CPUID_1_EDX = 0,
    CPUID_8000_0001_EDX = 1,
    CPUID_1_ECX = 4,
    CPUID_8000_0001_ECX = 6,
    CPUID_7_ECX = 16,
};

constexpr u32 FEATURE_WORDS = 30;

// Feature number n names bit n % 32 of word n / 32.
constexpr s32 feature_number(u32 word, u32 bit) { return (s32)(word * 32 + bit); }
constexpr s32 FEATURE_FPU = feature_number(CPUID_1_EDX, 0);
constexpr s32 FEATURE_TSC = feature_number(CPUID_1_EDX, 4);
constexpr s32 FEATURE_MSR = feature_number(CPUID_1_EDX, 5);
constexpr s32 FEATURE_PAE = feature_number(CPUID_1_EDX, 6);
constexpr s32 FEATURE_CX8 = feature_number(CPUID_1_EDX, 8);
constexpr s32 FEATURE_CMOV = feature_number(CPUID_1_EDX, 15);
constexpr s32 FEATURE_FXSR = feature_number(CPUID_1_EDX, 24);
constexpr s32 FEATURE_SSE = feature_number(CPUID_1_EDX, 25);
constexpr s32 FEATURE_SSE2 = feature_number(CPUID_1_EDX, 26);
constexpr s32 FEATURE_LM = feature_number(CPUID_8000_0001_EDX, 29);
constexpr s32 FEATURE_NOPL = feature_number(3, 20);
constexpr s32 FEATURE_RDRAND = feature_number(CPUID_1_ECX, 30);

struct cpu_feature_info {
    s32 level;   // CPUID family; the real-mode check sets other values around the read
    s32 family;  // leaf 1 EAX bits 8-11, extended family not added
    s32 model;   // leaf 1 EAX bits 4-7, plus the extended model from family 6 on
    u32 flags[FEATURE_WORDS];
};
static_assert(sizeof(cpu_feature_info) == 12 + 4 * FEATURE_WORDS);
static_assert(__builtin_offsetof(cpu_feature_info, flags) == 12);

extern cpu_feature_info cpu_feature_record;
// EBX, EDX, ECX of leaf 0: the 12 bytes read as the vendor text.
extern u32 cpu_vendor_id[3];
// Set by the first read_cpu_features; later calls do nothing.
extern u8 cpu_feature_record_filled;

void read_cpu_features();
// False for any n outside the record.
bool cpu_feature_present(s32 n);
// True when software can change at least one of the EFLAGS bits in mask.
bool eflags_bit_toggles(u32 mask);
void cpuid_query(u32 leaf, u32 subleaf, u32* eax, u32* ebx, u32* ecx, u32* edx);
