// How the scanners reach the command line's 64 KiB window.  The 64-bit
// stages read physical memory (identity-mapped); the real-mode setup loads a
// segment register with address >> 4 and reads offsets up to 0xFFFF.  The
// host tests build the segment form too (CMDLINE_SEGMENT_WINDOW), against
// the fake machine.
#pragma once

#include "decompressor/cmdline.h"
#include "hw/hw.h"

// One past the last offset of the window.
constexpr u32 CMDLINE_WINDOW_END = 0x10000;

#if defined(BOOT_FLAVOUR_REALMODE) || defined(CMDLINE_SEGMENT_WINDOW)

struct cmdline_window {
    u16 segment;
    u16 first;  // offset of the address itself: address & 0xF
};

// False for a missing line (0) and for one out of real-mode reach.
inline bool cmdline_window_open(u64 address, cmdline_window* w)
{
    if (address == 0 || address >= CMDLINE_REALMODE_LIMIT)
        return false;
    w->segment = (u16)(address >> 4);
    w->first = (u16)(address & 0xf);
    return true;
}

inline u8 cmdline_window_byte(const cmdline_window& w, u16 offset) { return hw_far_read8(w.segment, offset); }

#else

struct cmdline_window {
    u64 base;  // address & ~0xF
    u16 first;
};

inline bool cmdline_window_open(u64 address, cmdline_window* w)
{
    if (address == 0)
        return false;
    w->base = address & ~(u64)0xf;
    w->first = (u16)(address & 0xf);
    return true;
}

// Memory the fake machine does not back reads as the end of the text.
inline u8 cmdline_window_byte(const cmdline_window& w, u16 offset)
{
    const void* p = hw_phys_ptr(w.base + offset, 1);
    return p ? *static_cast<const volatile u8*>(p) : 0;
}

#endif
