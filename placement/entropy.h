// Boot entropy: a hash of this build and of boot_params, mixed with RDRAND,
// the time-stamp counter or, on processors with neither, the i8254 timer.
#pragma once

#include "records/types.h"

constexpr u64 KASLR_MIX_CONSTANT = 0x5d6008cbf3848dd3;

// Fixed text of this build, hashed into every value.
extern const char build_identification_text[170];

// Each call reads the processor sources again.
u64 kaslr_get_random_long();

// h = (h rotated right by 7) XOR word, for `words` little-endian u64 words.
u64 kaslr_hash_words(u64 h, const void* data, u64 words);
// Low 64 bits plus high 64 bits of h * KASLR_MIX_CONSTANT.
u64 kaslr_mix(u64 h);

// Counter 0 of the i8254 through the read-back command; a counter that still
// reports a null count after I8254_READBACK_TRIES reads gives its last value.
constexpr unsigned I8254_READBACK_TRIES = 1000;
u16 i8254_read_counter0();
