// The setup's copy routines: offsets in one 64 KiB segment, no overlap
// handling.  Other memory is reached through FS.
#pragma once

#include "records/types.h"

#if defined(BOOT_FLAVOUR_REALMODE)
extern "C" {
// DS:src to ES:dest, length 0 to 0xffff: dwords first, then the rest.
void* memcpy(void* dest, const void* src, size_t length);
void* memcpy_fs_src(void* dest, const void* fs_src, size_t length);
void* memcpy_fs_dst(void* fs_dest, const void* src, size_t length);
}
#else
#include "decompressor/string.h"
#endif
