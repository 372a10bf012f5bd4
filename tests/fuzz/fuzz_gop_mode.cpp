// Any graphics mode a firmware may report.  A mode that is handed on must
// describe a framebuffer the kernel can use as described: a visible area
// inside every line, lines inside the framebuffer, a framebuffer that does
// not wrap, colour fields inside the pixel, and the record's own sums
// right.  A mode that is refused leaves the record untouched.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>

#include "uefi_stub/gop_mode.h"

namespace {

// Mostly values around the limits that matter; sometimes anything.
u32 dimension(FuzzedDataProvider& in)
{
    switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeIntegralInRange<u32>(0, 4096);
    case 1: return in.ConsumeIntegralInRange<u32>(0x3f00, 0x10100);
    default: return in.ConsumeIntegral<u32>();
    }
}

u64 base(FuzzedDataProvider& in)
{
    if (in.ConsumeBool())
        return ~0ull - in.ConsumeIntegralInRange<u64>(0, 1ull << 34);
    return in.ConsumeIntegral<u64>();
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    gop_mode_values m;
    m.width = dimension(in);
    m.height = dimension(in);
    m.pixel_format = in.ConsumeBool() ? in.ConsumeIntegralInRange<u32>(0, 5) : in.ConsumeIntegral<u32>();
    m.red_mask = in.ConsumeIntegral<u32>();
    m.green_mask = in.ConsumeIntegral<u32>();
    m.blue_mask = in.ConsumeIntegral<u32>();
    m.reserved_mask = in.ConsumeIntegral<u32>();
    m.pixels_per_scan_line = in.ConsumeBool() ? m.width + in.ConsumeIntegralInRange<u32>(0, 64) : dimension(in);
    m.frame_buffer_base = base(in);

    screen_info si;
    std::memset(&si, 0, sizeof si);
    if (!gop_mode_describable(m))
        return 0;
    check(m.pixel_format != PixelBltOnly);
    gop_mode_to_screen_info(m, &si);

    check(si.orig_video_isVGA == 0x70);
    check(si.lfb_width == m.width && si.lfb_height == m.height && si.lfb_width && si.lfb_height);
    check(si.lfb_depth >= 1 && si.lfb_depth <= 32);
    // A visible line fits in a stored line; formats past the bit-mask one
    // keep their half-a-byte-per-pixel rule.
    if (m.pixel_format <= PixelBitMask)
        check((u64)si.lfb_width * si.lfb_depth <= (u64)si.lfb_linelength * 8);
    else
        check(si.lfb_linelength == si.lfb_width / 2 && si.lfb_linelength);
    check(si.lfb_size == (u64)si.lfb_linelength * si.lfb_height);
    u64 fb = (u64)si.ext_lfb_base << 32 | si.lfb_base;
    check(fb == m.frame_buffer_base);
    check(fb + si.lfb_size >= fb);
    check((si.capabilities & 1) && ((si.capabilities & 2) != 0) == (si.ext_lfb_base != 0));
    check(si.pages == 1);
    // Colour fields lie inside the pixel.
    const u8 fields[4][2] = {{si.red_pos, si.red_size},
                             {si.green_pos, si.green_size},
                             {si.blue_pos, si.blue_size},
                             {si.rsvd_pos, si.rsvd_size}};
    for (const auto& f : fields)
        check(f[1] == 0 || f[0] + f[1] <= 32);
    if (m.pixel_format == PixelBitMask) {
        const u32 masks[4] = {m.red_mask, m.green_mask, m.blue_mask, m.reserved_mask};
        u32 depth = 0;
        for (int i = 0; i < 4; i++) {
            u8 pos = fields[i][0], bits = fields[i][1];
            u64 run = bits ? ((1ull << bits) - 1) << pos : 0;
            // The field is the mask's lowest run of set bits.
            check((run & masks[i]) == run && (!masks[i] || (masks[i] & ((1ull << pos) - 1)) == 0));
            check(bits == 32 || !(masks[i] >> pos & (1ull << bits)));
            depth += bits;
        }
        check(depth == si.lfb_depth);
    }
    return 0;
}
