// Basic types, error numbers and the intrusive list of the host kernel's
// module interface.  Both the host stand-in and freestanding modules compile
// against these headers, so they use nothing but the compiler's own
// freestanding headers.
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

// Error numbers the host and its modules exchange (always negated).  The
// host stand-in runs as a process whose C library has the same numbers.
#if __STDC_HOSTED__
#include <errno.h>
#else
enum : int {
    ENOENT = 2,
    EIO = 5,
    ENOEXEC = 8,
    ENOMEM = 12,
    EBUSY = 16,
    EEXIST = 17,
    ENODEV = 19,
    EINVAL = 22,
    ENFILE = 23,
    ERANGE = 34,
    EOPNOTSUPP = 95,
    EADDRNOTAVAIL = 99,
    ENETDOWN = 100,
};
#endif
static_assert(ENOENT == 2 && EIO == 5 && ENOEXEC == 8 && ENOMEM == 12 && EBUSY == 16 &&
              EEXIST == 17 && ENODEV == 19 && EINVAL == 22 && ENFILE == 23 && ERANGE == 34 &&
              EOPNOTSUPP == 95 && EADDRNOTAVAIL == 99 && ENETDOWN == 100);

struct list_head {
    list_head *next;
    list_head *prev;
};
static_assert(sizeof(list_head) == 16);

// Allocation flags of the host's ordinary sleeping kernel allocation.
constexpr u32 ALLOC_FLAGS_SLEEPING = 0x6000c0;

// Processors the host can describe in one processor mask.
constexpr unsigned HOST_CPU_LIMIT = 64;

struct cpumask {
    unsigned long bits[HOST_CPU_LIMIT / 64];
};
static_assert(sizeof(cpumask) == 8);

// The per-processor offset table: entry n added to a per-CPU pointer gives
// processor n's copy.
typedef unsigned long per_cpu_offset_table[HOST_CPU_LIMIT];

// The host's per-namespace operations lock; its inside is the host's own.
struct rw_semaphore;
