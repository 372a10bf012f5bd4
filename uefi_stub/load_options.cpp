#include "uefi_stub/load_options.h"

#include "uefi_stub/alloc.h"
#include "uefi_stub/loaded_image.h"
#include "uefi_stub/phys.h"
#include "uefi_stub/text/utf16_to_utf8.h"

namespace {

constexpr u64 BELOW_4G = 0xffffffff;
// The caller keeps the size in a signed 32-bit integer.
constexpr u64 SIZE_MAX_S32 = 0x7fffffff;

}  // namespace

u64 efi_load_options_to_utf8(u64 system_table, u64 loaded_image, s32* size)
{
    u64 units = firmware_read_u32(loaded_image, efi_loaded_image::LoadOptionsSize) / 2;
    u64 options = firmware_read_slot(loaded_image, efi_loaded_image::LoadOptions);
    // No options read as an empty line.
    const u8* text = options && units ? phys_at<u8>(options, 2) : nullptr;
    utf16_measure_result m = text ? utf16_measure(text, units) : utf16_measure_result{0, 1};
    // Only a lying size could make a line this long, and it could never lie
    // below 4 GiB in any case.
    if (m.size > SIZE_MAX_S32)
        return 0;

    u64 addr = 0;
    if (efi_error(efi_alloc_highest_below(system_table, m.size, 0, &addr, BELOW_4G)))
        return 0;
    utf16_to_utf8(text, m.taken, phys_at<u8>(addr, m.size));
    *size = (s32)m.size;
    return addr;
}
