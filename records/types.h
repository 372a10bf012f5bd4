// Fixed-width integer names used by every stage.  Only the compiler's own
// freestanding headers are included, so this works in the 16-bit, 64-bit
// freestanding and hosted builds alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#define BOOT_PACKED __attribute__((packed))

// A value of `count` entries read from a loader-written field, clamped to the
// capacity of the table it describes.  Loaders are outside input: a count
// larger than the table must never let a reader walk past it.
template <typename T>
constexpr T clamp_count(T count, T capacity) { return count > capacity ? capacity : count; }

// State that the 64-bit entry stores before the image copies itself must
// travel with the copy, which carries the image only up to its bss (the
// copy's bss is cleared after the jump): such globals live in .data even
// when their first value is zero.
#define BOOT_INIT_DATA __attribute__((section(".data")))
