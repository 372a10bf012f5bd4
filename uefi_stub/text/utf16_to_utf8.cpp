/*
 * Converts little-endian UTF-16 into UTF-8 in two passes. Measuring stops at a NUL or line feed
 * and sizes each unit on its own. Converting joins surrogate pairs into 4 bytes and writes each
 * lone surrogate as U+FFFD.
 */
#include "uefi_stub/text/utf16_to_utf8.h"

namespace {

// Units are put together from single bytes, low byte first, so the input needs no alignment.
u16 unit_at(const u8* text, u64 i) { return (u16)(text[2 * i] | (text[2 * i + 1] << 8)); }

bool is_surrogate(u16 u) { return u >= 0xd800 && u <= 0xdfff; }
bool is_high_surrogate(u16 u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(u16 u) { return u >= 0xdc00 && u <= 0xdfff; }

}  // namespace

utf16_measure_result utf16_measure(const u8* text, u64 units)
{
    utf16_measure_result r{0, 1};
    for (; r.taken < units; r.taken++) {
        u16 u = unit_at(text, r.taken);
        if (u == 0 || u == '\n')
            break;
        // A surrogate counts 3 bytes alone and 6 as half of a pair, which
        // the conversion writes in 4: the bound holds either way.
        r.size += u <= 0x7f ? 1 : u <= 0x7ff ? 2 : 3;
    }
    return r;
}

u64 utf16_to_utf8(const u8* text, u64 taken, u8* out)
{
    u8* p = out;
    for (u64 i = 0; i < taken; i++) {
        u16 u = unit_at(text, i);
        // A pair counts only when both halves lie inside `taken`, so a high surrogate at the end
        // stays alone.
        if (is_high_surrogate(u) && i + 1 < taken && is_low_surrogate(unit_at(text, i + 1))) {
            // For example, D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            u32 cp = 0x10000 + ((u32)(u & 0x3ff) << 10) + (unit_at(text, i + 1) & 0x3ff);
            i++;
            *p++ = (u8)(0xf0 | (cp >> 18));
            *p++ = (u8)(0x80 | ((cp >> 12) & 0x3f));
            *p++ = (u8)(0x80 | ((cp >> 6) & 0x3f));
            *p++ = (u8)(0x80 | (cp & 0x3f));
            continue;
        }
        // U+FFFD takes 3 bytes, matching the 3 bytes the measuring pass counted for that unit.
        if (is_surrogate(u))
            u = 0xfffd;
        if (u <= 0x7f) {
            *p++ = (u8)u;
        } else if (u <= 0x7ff) {
            *p++ = (u8)(0xc0 | (u >> 6));
            *p++ = (u8)(0x80 | (u & 0x3f));
        } else {
            *p++ = (u8)(0xe0 | (u >> 12));
            *p++ = (u8)(0x80 | ((u >> 6) & 0x3f));
            *p++ = (u8)(0x80 | (u & 0x3f));
        }
    }
    *p = 0;
    return (u64)(p - out);
}
