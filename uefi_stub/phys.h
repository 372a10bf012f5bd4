// Memory the firmware hands the stub (tables, map buffers, records) is
// reached by physical address through the hardware layer: identity-mapped
// in the image, a window over host memory in tests.
#pragma once

#include "hw/hw.h"

template <typename T>
inline T* phys_at(u64 addr, u64 len = sizeof(T))
{
    return (T*)const_cast<void*>(hw_phys_ptr(addr, len));
}

inline u64 phys_read_u64(u64 addr)
{
    u64 v;
    __builtin_memcpy(&v, phys_at<u8>(addr, 8), 8);
    return v;
}

inline u32 phys_read_u32(u64 addr)
{
    u32 v;
    __builtin_memcpy(&v, phys_at<u8>(addr, 4), 4);
    return v;
}
