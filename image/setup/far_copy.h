// Memory outside the setup's segment (the BIOS data area, the text buffer,
// tables the BIOS points at), reached through FS.
#pragma once

#include "hw/hw.h"
#include "records/types.h"

void far_copy_from(void* dest, u16 segment, u16 offset, u16 length);
void far_copy_to(u16 segment, u16 offset, const void* src, u16 length);

inline u16 far_read16(u16 segment, u16 offset)
{
    return (u16)(hw_far_read8(segment, offset) | hw_far_read8(segment, (u16)(offset + 1)) << 8);
}
