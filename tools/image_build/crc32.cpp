/*
 * Table-driven CRC-32: make_table computes at compile time the remainder of each byte value under
 * the reflected polynomial, and image_crc32_update folds each data byte through that table, low
 * byte first.
 */
#include "tools/image_build/crc32.h"

#include <array>

namespace {
constexpr std::array<u32, 256> make_table()
{
    std::array<u32, 256> t{};
    for (u32 i = 0; i < 256; i++) {
        u32 c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<u32, 256> table = make_table();
}  // namespace

u32 image_crc32_update(u32 crc, const u8* data, size_t len)
{
    for (size_t i = 0; i < len; i++)
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return crc;
}
