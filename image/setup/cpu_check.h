// The real-mode setup's refusal of a processor the kernel cannot run on:
// it needs long mode and a fixed set of base features.  Some processors
// hide features that a vendor register switches back on; the check does
// that first, then says what is still missing.
#pragma once

#include "decompressor/cpu_features.h"
#include "records/types.h"

// The level the kernel needs: 64 for long mode.  Below it, 3 to 15 name
// the i386 ... generations (4 = the AC flag toggles, then the CPUID family).
constexpr int CPU_LEVEL_LONG_MODE = 64;

// Feature bits the kernel needs, indexed like cpu_feature_record.flags.
extern const u32 required_features[FEATURE_WORDS];
// required_features AND NOT what the processor has, after the last check.
extern u32 missing_features[FEATURE_WORDS];

// A name for a missing feature: word and bit of the record.  The table is
// sorted by word and bit and ends with an entry of empty name at the last
// position a bit can have.
struct feature_name {
    u8 word;
    u8 bit;
    char name[6];
};
extern const feature_name feature_names[];

// Fills missing_features; bit i of the result is set when word i misses a bit.
u32 compute_missing_features();

// Reads the processor into cpu_feature_record, applies the vendor
// work-arounds, and stores the level, the required level and (when a
// required bit is missing) missing_features through the pointers that are
// not null.  0 when the processor is usable, -1 otherwise.
int evaluate_cpu(int* level, int* required_level, const u32** missing);

// The vendor work-arounds, for word 0 missing bits m and nothing else;
// returns the new mask of words with missing bits (1 when nothing changed).
u32 apply_cpu_workarounds(int level, u32 m);

// evaluate_cpu, and on refusal the reason on the console.  0 or -1.
int check_cpu_support();
