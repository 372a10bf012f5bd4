// Character classes of ISO 8859-1.  Built at compile time from the code
// ranges below, so the table lives in read-only data with no code to fill it.
#include "decompressor/args.h"

namespace {

struct class_range {
    u8 first, last, bits;
};

// Every code not listed is 0 (0x80-0x9F).
constexpr class_range ranges[] = {
    {0x00, 0x08, CHAR_CONTROL},
    {0x09, 0x0d, CHAR_CONTROL | CHAR_SPACE},
    {0x0e, 0x1f, CHAR_CONTROL},
    {0x20, 0x20, CHAR_SPACE | CHAR_HARD_SPACE},
    {0x21, 0x2f, CHAR_PUNCT},
    {0x30, 0x39, CHAR_DIGIT},
    {0x3a, 0x40, CHAR_PUNCT},
    {0x41, 0x46, CHAR_UPPER | CHAR_HEX_LETTER},
    {0x47, 0x5a, CHAR_UPPER},
    {0x5b, 0x60, CHAR_PUNCT},
    {0x61, 0x66, CHAR_LOWER | CHAR_HEX_LETTER},
    {0x67, 0x7a, CHAR_LOWER},
    {0x7b, 0x7e, CHAR_PUNCT},
    {0x7f, 0x7f, CHAR_CONTROL},
    {0xa0, 0xa0, CHAR_SPACE | CHAR_HARD_SPACE},
    {0xa1, 0xbf, CHAR_PUNCT},
    {0xc0, 0xd6, CHAR_UPPER},
    {0xd7, 0xd7, CHAR_PUNCT},
    {0xd8, 0xde, CHAR_UPPER},
    {0xdf, 0xf6, CHAR_LOWER},
    {0xf7, 0xf7, CHAR_PUNCT},
    {0xf8, 0xff, CHAR_LOWER},
};

struct class_table {
    u8 bits[256];
};

constexpr class_table build_table()
{
    class_table t{};
    for (const auto& r : ranges)
        for (unsigned c = r.first; c <= r.last; c++)
            t.bits[c] = r.bits;
    return t;
}

constexpr class_table table = build_table();
static_assert(table.bits[' '] == 0xa0 && table.bits['\t'] == 0x28 && table.bits[0x85] == 0);

}  // namespace

#define C(i) table.bits[i]
#define C8(i) C(i), C(i + 1), C(i + 2), C(i + 3), C(i + 4), C(i + 5), C(i + 6), C(i + 7)
#define C64(i) C8(i), C8(i + 8), C8(i + 16), C8(i + 24), C8(i + 32), C8(i + 40), C8(i + 48), C8(i + 56)
const u8 char_class_table[256] = {C64(0), C64(64), C64(128), C64(192)};
#undef C64
#undef C8
#undef C
