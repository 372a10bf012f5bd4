#include "uefi_stub/alloc.h"

#include "uefi_stub/firmware.h"
#include "uefi_stub/memory_map.h"
#include "uefi_stub/options.h"
#include "uefi_stub/phys.h"

namespace {

// A private copy of the map; every descriptor in it lies wholly inside it.
struct map_copy {
    u64 map, map_size, desc_size, buffer_size;
    u8* base;
    u64 count;

    efi_memory_desc_t* at(u64 i) { return reinterpret_cast<efi_memory_desc_t*>(base + i * desc_size); }
};

efi_status_t fetch_copy(u64 system_table, map_copy* m)
{
    *m = map_copy{};
    efi_memory_map_request req{&m->map, &m->map_size, &m->desc_size, nullptr, nullptr, &m->buffer_size};
    efi_status_t status = efi_fetch_memory_map(system_table, &req);
    if (efi_error(status))
        return status;
    m->count = m->map_size / m->desc_size;
    m->base = phys_at<u8>(m->map, m->count * m->desc_size);
    return EFI_SUCCESS;
}

void free_copy(const map_copy* m) { efi_bs_call(efi_bs::FreePool, m->map); }

bool can_serve(const efi_memory_desc_t* d)
{
    if (d->type != EfiConventionalMemory)
        return false;
    return !(soft_reserve_on() && (d->attribute & EFI_MEMORY_SP));
}

// One past the descriptor's last byte; false when the firmware's numbers
// wrap around the address space.
bool desc_end(const efi_memory_desc_t* d, u64* end)
{
    if (d->num_pages > (~0ull >> 12))
        return false;
    u64 bytes = d->num_pages * EFI_PAGE_SIZE;
    if (d->phys_addr > ~0ull - bytes)
        return false;
    *end = d->phys_addr + bytes;
    return true;
}

// What an allocator looks for: whole pages at an alignment of at least a page.
struct fit {
    u64 align, bytes, pages;
};

fit make_fit(u64 size, u64 align)
{
    fit f;
    f.align = align < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : align;
    f.bytes = (size + EFI_PAGE_SIZE - 1) & ~(EFI_PAGE_SIZE - 1);
    f.pages = f.bytes / EFI_PAGE_SIZE;
    return f;
}

// A descriptor the allocators may take from, long enough on its own (they
// are never joined); `end` gets one past its last byte.
bool usable_for(const efi_memory_desc_t* d, const fit& f, u64* end)
{
    return can_serve(d) && d->num_pages >= f.pages && desc_end(d, end);
}

// Rounds `v` up to `align`; false when that passes the top of memory.
bool round_up(u64 v, u64 align, u64* out)
{
    if (v > ~0ull - (align - 1))
        return false;
    *out = (v + align - 1) & ~(align - 1);
    return true;
}

efi_status_t claim(u64 addr, u64 pages, u32 memory_type)
{
    // 32-bit firmware would receive the page count cut short and hand out
    // less than the caller then uses.
    if (!firmware_word_fits(pages))
        return EFI_OUT_OF_RESOURCES;
    u64 where = addr;
    return efi_bs_call(efi_bs::AllocatePages, AllocateAddress, memory_type, pages, efi_addr(&where));
}

// Slots of descriptor `d` for the random allocator; `first` gets the lowest.
u64 slot_count(const efi_memory_desc_t* d, const fit& f, u64 min, u64 max, u64* first)
{
    u64 end;
    if (!can_serve(d) || !desc_end(d, &end) || end == d->phys_addr)
        return 0;
    u64 region_end = end - 1 < max ? end - 1 : max;  // inclusive
    if (f.bytes > region_end)
        return 0;
    u64 start = d->phys_addr > min ? d->phys_addr : min;
    if (!round_up(start, f.align, first))
        return 0;
    u64 last = (region_end - f.bytes + 1) & ~(f.align - 1);
    if (*first > last)
        return 0;
    return (last - *first) / f.align + 1;
}

}  // namespace

efi_status_t efi_alloc_highest_below(u64 system_table, u64 size, u64 align, u64* addr, u64 max)
{
    map_copy m;
    efi_status_t status = fetch_copy(system_table, &m);
    if (efi_error(status))
        return status;

    fit f = make_fit(size, align);
    u64 limit = max;
    for (;;) {
        u64 best = 0;
        for (u64 i = 0; i < m.count; i++) {
            const efi_memory_desc_t* d = m.at(i);
            u64 end;
            if (!usable_for(d, f, &end))
                continue;
            if (end > limit)
                end = limit;
            if (end < d->phys_addr || end - d->phys_addr < f.bytes)
                continue;
            u64 candidate = (end - f.bytes) & ~(f.align - 1);
            // Address 0 reads as "no allocation" to every caller.
            if (candidate < d->phys_addr || candidate == 0)
                continue;
            if (candidate > best)
                best = candidate;
        }
        if (best == 0) {
            status = EFI_NOT_FOUND;
            break;
        }
        status = claim(best, f.pages, EfiLoaderData);
        if (!efi_error(status)) {
            *addr = best;
            break;
        }
        // Refused: search again below it.  Every candidate of the next round
        // ends at or below `best`, so the search ends.
        limit = best;
    }
    free_copy(&m);
    return status;
}

efi_status_t efi_alloc_lowest_above(u64 system_table, u64 size, u64 align, u64* addr, u64 min)
{
    map_copy m;
    efi_status_t status = fetch_copy(system_table, &m);
    if (efi_error(status))
        return status;

    fit f = make_fit(size, align);
    status = EFI_NOT_FOUND;
    for (u64 i = 0; i < m.count; i++) {
        const efi_memory_desc_t* d = m.at(i);
        u64 end, start;
        if (!usable_for(d, f, &end))
            continue;
        if (!round_up(d->phys_addr > min ? d->phys_addr : min, f.align, &start))
            continue;
        if (start > end || end - start < f.bytes)
            continue;
        if (!efi_error(claim(start, f.pages, EfiLoaderData))) {
            *addr = start;
            status = EFI_SUCCESS;
            break;
        }
    }
    free_copy(&m);
    return status;
}

efi_status_t efi_alloc_random_slot(u64 system_table, u64 size, u64 align, u64* addr, u64 seed,
                                   u32 memory_type, u64 min, u64 max)
{
    map_copy m;
    efi_status_t status = fetch_copy(system_table, &m);
    if (efi_error(status))
        return status;

    fit f = make_fit(size, align);
    u64 total = 0;
    for (u64 i = 0; i < m.count; i++) {
        efi_memory_desc_t* d = m.at(i);
        u64 first;
        u64 count = slot_count(d, f, min, max, &first);
        // Absurd maps cannot wrap the total: the excess is simply not offered.
        if (count > ~0ull - total)
            count = ~0ull - total;
        d->virt_addr = count;  // the copy's scratch word
        total += count;
    }

    if (total == 0) {
        status = EFI_NOT_FOUND;
    } else {
        u64 target = (u64)(((unsigned __int128)(seed & 0xffffffffu) * total) >> 32);
        for (u64 i = 0; i < m.count; i++) {
            efi_memory_desc_t* d = m.at(i);
            if (target >= d->virt_addr) {
                target -= d->virt_addr;
                continue;
            }
            u64 first;
            slot_count(d, f, min, max, &first);
            u64 chosen = first + target * f.align;
            status = claim(chosen, f.pages, memory_type);
            if (!efi_error(status))
                *addr = chosen;
            break;
        }
    }
    free_copy(&m);
    return status;
}

efi_status_t efi_free_pages(u64 size, u64 addr)
{
    u64 pages = size / EFI_PAGE_SIZE + (size % EFI_PAGE_SIZE ? 1 : 0);
    return efi_bs_call(efi_bs::FreePages, addr, pages);
}

void efi_free_allocation(u64 /*system_table*/, u64 size, u64 addr)
{
    if (size == 0)
        return;
    efi_free_pages(size, addr);
}

u64 efi_lowest_wb_address(u64 system_table)
{
    map_copy m;
    if (efi_error(fetch_copy(system_table, &m)))
        return ~0ull;
    u64 lowest = ~0ull;
    for (u64 i = 0; i < m.count; i++) {
        const efi_memory_desc_t* d = m.at(i);
        if ((d->attribute & EFI_MEMORY_WB) && d->phys_addr < lowest)
            lowest = d->phys_addr;
    }
    free_copy(&m);
    return lowest;
}
