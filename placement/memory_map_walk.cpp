#include "placement/memory_map_walk.h"

#include "decompressor/address_width.h"
#include "placement/phys_read.h"
#include "placement/slots.h"

namespace {

struct efi_map {
    u64 base;
    u32 desc_size;
    u32 count;
};

efi_map efi_map_of(const boot_params* bp)
{
    const efi_info& ei = bp->efi_info;
    efi_map map{ei.efi_memmap | ((u64)ei.efi_memmap_hi << 32), ei.efi_memdesc_size, 0};
    // A descriptor smaller than the fields read would make each read run
    // into the next descriptor (or past the map): such a map is empty, as
    // one with a descriptor size of 0 is.
    if (map.desc_size >= sizeof(efi_memory_desc_t))
        map.count = ei.efi_memmap_size / map.desc_size;
    return map;
}

// A map entry as a candidate region: none when it runs past the top of the
// address space (a broken entry, not memory up to the top), and cut at the
// processor's physical address limit (memory beyond it cannot exist,
// whatever the map says).
bool usable_region(u64 start, u64 size, u64 reach, mem_region* out)
{
    if (size > ~(u64)0 - start || start >= reach)
        return false;
    u64 end = start + size < reach ? start + size : reach;
    *out = {start, end - start};
    return true;
}

bool efi_desc_at(const efi_map& map, u32 i, efi_memory_desc_t* out)
{
    u64 offset = (u64)i * map.desc_size;
    if (offset > ~(u64)0 - map.base)
        return false;
    return phys_read_value(map.base + offset, out);
}

}  // namespace

void efi_region_walk(const boot_params* bp, u64 minimum, u64 image_size, bool skip_special_purpose)
{
    efi_map map = efi_map_of(bp);
    efi_memory_desc_t d;
    u64 reach = physical_address_limit();

    bool mirror = false;
    for (u32 i = 0; i < map.count && efi_desc_at(map, i, &d); i++) {
        if (d.attribute & EFI_MEMORY_MORE_RELIABLE) {
            mirror = true;
            break;
        }
    }

    for (u32 i = 0; i < map.count && efi_desc_at(map, i, &d); i++) {
        if (d.type != EfiConventionalMemory)
            continue;
        if (skip_special_purpose && (d.attribute & EFI_MEMORY_SP))
            continue;
        if (mirror && !(d.attribute & EFI_MEMORY_MORE_RELIABLE))
            continue;
        mem_region r;
        if (d.num_pages > ~(u64)0 / EFI_PAGE_SIZE ||
            !usable_region(d.phys_addr, d.num_pages * EFI_PAGE_SIZE, reach, &r))
            continue;
        if (region_scan_immovable(r, minimum, image_size))
            return;
    }
}

void e820_region_walk(const boot_params* bp, u64 minimum, u64 image_size)
{
    unsigned n = boot_params_e820_count(bp);
    u64 reach = physical_address_limit();
    for (unsigned i = 0; i < n; i++) {
        const boot_e820_entry& e = bp->e820_table[i];
        mem_region r;
        if (e.type != E820_TYPE_RAM || !usable_region(e.addr, e.size, reach, &r))
            continue;
        if (region_scan_immovable(r, minimum, image_size))
            return;
    }
}

void memory_map_walk(const boot_params* bp, u64 minimum, u64 image_size)
{
    u32 sig = bp->efi_info.efi_loader_signature;
    // Placement only runs on the boot-protocol path, where the UEFI stub's
    // "efi=nosoftreserve" was never scanned: specific-purpose memory stays
    // soft-reserved and is never a candidate.
    if (sig == LOADER_SIGNATURE_EL32 || sig == LOADER_SIGNATURE_EL64)
        efi_region_walk(bp, minimum, image_size, true);
    else
        e820_region_walk(bp, minimum, image_size);
}
