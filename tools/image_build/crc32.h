// The image's CRC-32: reflected polynomial 0xEDB88320, register starting at
// 0xFFFFFFFF, no final inversion.  Without the inversion, running it over
// the data followed by the stored (little-endian) CRC leaves 0.
#pragma once

#include "records/types.h"

constexpr u32 IMAGE_CRC32_INIT = 0xffffffffu;

u32 image_crc32_update(u32 crc, const u8* data, size_t len);
