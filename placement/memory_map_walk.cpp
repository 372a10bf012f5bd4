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

// One entry of either map as the walk sees it: a candidate region, or memory
// that is not RAM (RAM the walk merely passes over, such as unmirrored
// memory in a mirrored map, is neither).
struct map_entry {
    u64 start, size;
    bool candidate;
    bool not_ram;
};

struct memory_map {
    const boot_params* bp;
    efi_map efi;
    bool skip_special_purpose;
    bool mirror;
    u32 count;
    // False past the end of the map or where it cannot be read.
    bool (*entry_at)(const memory_map& map, u32 i, map_entry* out);
};

bool e820_entry_at(const memory_map& map, u32 i, map_entry* out)
{
    const boot_e820_entry& e = map.bp->e820_table[i];
    bool ram = e.type == E820_TYPE_RAM;
    *out = {e.addr, e.size, ram, !ram};
    return true;
}

bool efi_entry_at(const memory_map& map, u32 i, map_entry* out)
{
    efi_memory_desc_t d;
    if (!efi_desc_at(map.efi, i, &d))
        return false;
    bool ram = d.type == EfiConventionalMemory && !(map.skip_special_purpose && (d.attribute & EFI_MEMORY_SP));
    bool wanted = !map.mirror || (d.attribute & EFI_MEMORY_MORE_RELIABLE);
    // A byte count past 64 bits is no candidate; as memory that is not RAM
    // it reaches the top of the address space.
    bool whole = d.num_pages <= ~(u64)0 / EFI_PAGE_SIZE;
    *out = {d.phys_addr, whole ? d.num_pages * EFI_PAGE_SIZE : ~(u64)0, ram && wanted && whole, !ram};
    return true;
}

// The lowest-starting entry that is not RAM and overlaps [from, end).  An
// entry of size 0 covers nothing, so it overlaps nothing, wherever it lies.
bool lowest_not_ram(const memory_map& map, u64 from, u64 end, mem_region* out)
{
    bool found = false;
    map_entry e;
    for (u32 i = 0; i < map.count && map.entry_at(map, i, &e); i++) {
        u64 e_end = range_end(e.start, e.size);
        if (e.not_ram && e.size != 0 && e.start < end && e_end > from && (!found || e.start < out->start)) {
            found = true;
            *out = {e.start, e_end - e.start};
        }
    }
    return found;
}

// Firmware maps do overlap, and where RAM and anything else claim the same
// memory it is not RAM: a candidate region gives only the parts of itself
// that no other kind of entry covers.  True when the slot table is full.
bool scan_outside_not_ram(const memory_map& map, mem_region r, u64 minimum, u64 image_size)
{
    u64 cur = r.start, end = r.start + r.size;
    mem_region other;
    while (cur < end && lowest_not_ram(map, cur, end, &other)) {
        if (other.start > cur && region_scan_immovable({cur, other.start - cur}, minimum, image_size))
            return true;
        u64 other_end = other.start + other.size;
        if (other_end >= end)
            return false;
        cur = other_end;
    }
    return cur < end && region_scan_immovable({cur, end - cur}, minimum, image_size);
}

void walk(const memory_map& map, u64 minimum, u64 image_size)
{
    u64 reach = physical_address_limit();
    map_entry e;
    for (u32 i = 0; i < map.count && map.entry_at(map, i, &e); i++) {
        mem_region r;
        if (!e.candidate || !usable_region(e.start, e.size, reach, &r))
            continue;
        if (scan_outside_not_ram(map, r, minimum, image_size))
            return;
    }
}

}  // namespace

void efi_region_walk(const boot_params* bp, u64 minimum, u64 image_size, bool skip_special_purpose)
{
    efi_map efi = efi_map_of(bp);
    efi_memory_desc_t d;
    bool mirror = false;
    for (u32 i = 0; i < efi.count && efi_desc_at(efi, i, &d); i++) {
        if (d.attribute & EFI_MEMORY_MORE_RELIABLE) {
            mirror = true;
            break;
        }
    }
    walk({bp, efi, skip_special_purpose, mirror, efi.count, efi_entry_at}, minimum, image_size);
}

void e820_region_walk(const boot_params* bp, u64 minimum, u64 image_size)
{
    walk({bp, {}, false, false, boot_params_e820_count(bp), e820_entry_at}, minimum, image_size);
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
