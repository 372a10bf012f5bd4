// The layout of one processor's per-CPU area.
#pragma once

#include <stddef.h>

constexpr size_t PERCPU_CPU_NUMBER = 0;     // the processor's number
constexpr size_t PERCPU_THIS_CPU_OFF = 8;   // `this_cpu_off`: the area's offset
constexpr size_t PERCPU_DYNAMIC_START = 64; // per-CPU allocations from here on
constexpr size_t PERCPU_AREA_SIZE = 256 * 1024;
constexpr size_t PERCPU_UNIT = 8;
// __per_cpu_offset of a processor that is not possible: not canonical, so a
// module that reaches through it faults at once.
constexpr unsigned long PERCPU_IMPOSSIBLE_OFFSET = 0xdead000000000000ul;
