// Reads of firmware and loader memory by physical address.  In the image the
// memory is identity-mapped (unmapped pages are mapped on first touch); in
// host tests only registered memory is there, and a read of anything else
// fails instead of touching the host.
#pragma once

#include "decompressor/string.h"
#include "hw/hw.h"

// Copies len bytes at addr into out; false when that memory is not there or
// the range wraps past the top of the address space.
inline bool phys_read(u64 addr, void* out, u64 len)
{
    if (len > ~(u64)0 - addr)
        return false;
    const void* p = hw_phys_ptr(addr, len);
    if (!p)
        return false;
    memcpy(out, p, len);
    return true;
}

template <typename T>
inline bool phys_read_value(u64 addr, T* out)
{
    return phys_read(addr, out, sizeof(T));
}
