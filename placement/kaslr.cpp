#include "placement/kaslr.h"

#include "decompressor/active_boot_params.h"
#include "decompressor/cmdline.h"
#include "decompressor/console.h"
#include "decompressor/string.h"
#include "hw/hw.h"
#include "placement/entropy.h"
#include "placement/kaslr_state.h"
#include "placement/memory_map_walk.h"
#include "placement/memory_options.h"
#include "placement/slots.h"
#include "placement/srat.h"

namespace {

u64 align_up_2m(u64 value)
{
    return (value + KASLR_ALIGN - 1) & ~(KASLR_ALIGN - 1);
}

// The command line's length up to its NUL, counted through the physical
// view.  The count stops at KASLR_CMDLINE_MAX: no copy of a line that long
// fits the heap, and the option scan refuses it.
u64 cmdline_length(u64 addr)
{
    u64 len = 0;
    while (len < KASLR_CMDLINE_MAX) {
        const void* p = hw_phys_ptr(addr + len, 1);
        if (!p || *static_cast<const char*>(p) == '\0')
            break;
        len++;
    }
    return len;
}

void fill_fixed_avoid_regions(const boot_params* bp, u64 input, u64 output, u64 cmdline, u64 cmdline_len)
{
    avoid_regions[AVOID_DECOMPRESSOR] = {input, output + bp->hdr.init_size - input};
    avoid_regions[AVOID_INITRD] = {boot_params_ramdisk_image(bp), boot_params_ramdisk_size(bp)};
    avoid_regions[AVOID_CMDLINE] = {cmdline, cmdline_len + 1};
    avoid_regions[AVOID_BOOTPARAMS] = {hw_data_address(bp), sizeof(boot_params)};
}

// strstr over a line of known length, which need not end in a NUL.
bool line_contains(const char* line, u64 len, const char* word)
{
    u64 n = strlen(word);
    for (u64 i = 0; i + n <= len; i++) {
        if (memcmp(line + i, word, n) == 0)
            return true;
    }
    return false;
}

bool has_memory_options(const char* line, u64 len)
{
    return line_contains(line, len, "memmap=") || line_contains(line, len, "mem=") ||
           line_contains(line, len, "hugepages");
}

}  // namespace

u64 kaslr_virtual_address(u64 output_size, u64 random)
{
    // A kernel larger than the window has exactly one place: the base.  The
    // test comes before the rounding, which would wrap for a size near 2^64.
    u64 slots = output_size > KASLR_VIRT_WINDOW ? 1 : (KASLR_VIRT_WINDOW - align_up_2m(output_size)) / KASLR_ALIGN + 1;
    return (random % slots) * KASLR_ALIGN + KASLR_VIRT_BASE;
}

void kaslr_choose_location(u64 input, u64* output, u64 output_size, u64* virt_addr)
{
    if (cmdline_option_flag("nokaslr") != 0) {
        print_warning(KASLR_NOKASLR_MESSAGE);
        return;
    }
    boot_params* bp = active_boot_params;
    bp->hdr.loadflags |= LOADFLAG_KASLR;

    // "nokaslr" reads as present without a command line, so there is one.
    u64 cmdline = boot_params_cmd_line_ptr(bp);
    u64 len = cmdline_length(cmdline);
    fill_fixed_avoid_regions(bp, input, *output, cmdline, len);
    const char* line = len ? static_cast<const char*>(hw_phys_ptr(cmdline, len)) : nullptr;
    if (line && has_memory_options(line, len))
        kaslr_scan_memory_options(line, len);

    immovable_region_count = srat_collect_nonhotplug();

    if (memmap_overflow) {
        print_warning(KASLR_NO_REGION_MESSAGE);
    } else if (!setup_data_all_avoidable()) {
        // Records past the point where the walk stopped could lie anywhere:
        // the loader's own choice is the only address known to spare them.
        print_warning(KASLR_SETUP_DATA_MESSAGE);
    } else {
        u64 minimum = align_up_2m(*output < KASLR_MINIMUM_CAP ? *output : KASLR_MINIMUM_CAP);
        memory_map_walk(bp, minimum, output_size);
        u64 picked = placement_slot_range_count ? slot_pick_random() : 0;
        if (picked)
            *output = picked;
        else
            print_warning(KASLR_NO_REGION_MESSAGE);
    }

    *virt_addr = kaslr_virtual_address(output_size, kaslr_get_random_long());
}
