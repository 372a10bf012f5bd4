// Reaching per-CPU data from a module.  A per-CPU pointer names a slot that
// exists once per possible processor; adding a processor's offset gives its
// copy.  The current processor's offset
// sits in the per-CPU variable `this_cpu_off`, read through %gs, so taking
// the local copy is one load and one add, with no lock and no atomic.
#pragma once

#include "modules/host/api/exports.h"

template <typename T>
inline T *this_cpu_ptr(T *pcp) {
    unsigned long offset;
    asm("movq %%gs:%c1, %0" : "=r"(offset) : "i"(&this_cpu_off));
    return reinterpret_cast<T *>(reinterpret_cast<char *>(pcp) + offset);
}

template <typename T>
inline T *per_cpu_ptr(T *pcp, unsigned int cpu) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(pcp) + __per_cpu_offset[cpu]);
}
