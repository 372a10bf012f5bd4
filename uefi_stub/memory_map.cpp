#include "uefi_stub/memory_map.h"

#include "decompressor/console.h"
#include "records/setup_data_walk.h"
#include "uefi_stub/firmware.h"
#include "uefi_stub/options.h"
#include "uefi_stub/phys.h"

namespace {

constexpr u64 E820_ENTRY_SIZE = sizeof(boot_e820_entry);

// The descriptor size and map size come from the firmware: a size that
// cannot hold a descriptor would divide by zero or read records that
// overlap, and a map longer than its buffer would be read past its end.
bool map_sizes_sound(u64 map_size, u64 desc_size, u64 buffer_size)
{
    return desc_size >= sizeof(efi_memory_desc_t) && map_size <= buffer_size;
}

void free_pool(u64 buffer) { efi_bs_call(efi_bs::FreePool, buffer); }

// Once ExitBootServices has succeeded there is neither a firmware console
// nor a firmware to go back to.
[[noreturn]] void exit_boot_stop(efi_status_t status)
{
    console_write("EFI stub: status ");
    console_write_hex(status);
    console_write("\n");
    halt_with_message("exit_boot() failed!");
}

// Appends the record at `addr` to the setup_data list.  False when the list
// cannot be walked to its end.
bool append_setup_data(boot_params* params, u64 addr)
{
    if (params->hdr.setup_data == 0) {
        params->hdr.setup_data = addr;
        return true;
    }
    u64 last;
    if (!setup_data_find_last(params->hdr.setup_data, &last))
        return false;
    phys_at<setup_data>(last)->next = addr;
    return true;
}

// The map changed between its fetch and the exit: read it again into the
// same buffer (allocating now would change it once more), run the callback
// on it and try the exit once more.  Until that second attempt only the
// memory map is asked for.
efi_status_t leave_again(u64 system_table, u64 image_handle, const efi_memory_map_request* req, void* ctx,
                         efi_exit_callback callback)
{
    *req->map_size = *req->buffer_size;
    *req->map_key = 0;
    *req->desc_size = 0;
    efi_status_t status = efi_bs_call(efi_bs::GetMemoryMap, efi_addr(req->map_size), *req->map,
                                      efi_addr(req->map_key), efi_addr(req->desc_size),
                                      efi_addr(req->desc_version));
    if (efi_error(status))
        return status;
    if (!map_sizes_sound(*req->map_size, *req->desc_size, *req->buffer_size))
        return EFI_INVALID_PARAMETER;
    status = callback(system_table, req, ctx);
    if (efi_error(status))
        return status;
    return efi_bs_call(efi_bs::ExitBootServices, image_handle, *req->map_key);
}

}  // namespace

efi_status_t efi_fetch_memory_map(u64 /*system_table*/, const efi_memory_map_request* req)
{
    u64 desc_size = sizeof(efi_memory_desc_t);
    u64 map_size = 32 * desc_size;
    for (unsigned tries = 0; tries < MEMORY_MAP_MAX_TRIES; tries++) {
        u64 buffer_size = map_size;
        // 32-bit firmware would be offered, and would fill, a buffer cut
        // short, and write only the low half of the size it reports.
        if (!firmware_word_fits(buffer_size))
            return EFI_INVALID_PARAMETER;
        u64 buffer = 0;
        efi_status_t status =
            efi_bs_call(efi_bs::AllocatePool, EfiLoaderData, buffer_size, efi_addr(&buffer));
        if (efi_error(status))
            return status;

        // Zeroed first: 32-bit firmware writes only the low half of each.
        u64 key = 0;
        u32 version = 0;
        desc_size = 0;
        status = efi_bs_call(efi_bs::GetMemoryMap, efi_addr(&map_size), buffer, efi_addr(&key),
                             efi_addr(&desc_size), efi_addr(&version));

        bool grow = status == EFI_BUFFER_TOO_SMALL;
        if (grow || !efi_error(status)) {
            bool sound = grow ? desc_size >= sizeof(efi_memory_desc_t) &&
                                    desc_size <= (~0ull - map_size) / 8
                              : map_sizes_sound(map_size, desc_size, buffer_size);
            if (!sound) {
                free_pool(buffer);
                return EFI_INVALID_PARAMETER;
            }
            // Room for fewer than 8 more descriptors: the map may grow
            // before it is used, so ask again with a bigger buffer.
            if (!grow && (buffer_size - map_size) / desc_size <= 7)
                grow = true;
        }
        if (grow) {
            free_pool(buffer);
            map_size += 8 * desc_size;
            continue;
        }
        if (efi_error(status)) {
            free_pool(buffer);
            return status;
        }

        *req->map = buffer;
        *req->map_size = map_size;
        *req->desc_size = desc_size;
        *req->buffer_size = buffer_size;
        if (req->map_key)
            *req->map_key = key;
        if (req->desc_version)
            *req->desc_version = version;
        return EFI_SUCCESS;
    }
    return EFI_BUFFER_TOO_SMALL;
}

efi_status_t exit_boot_record(u64 system_table, const efi_memory_map_request* req, void* ctx)
{
    auto* c = static_cast<exit_boot_context*>(ctx);
    efi_info* info = c->info;
    info->efi_loader_signature = c->is64 ? LOADER_SIGNATURE_EL64 : LOADER_SIGNATURE_EL32;
    info->efi_systab = (u32)system_table;
    info->efi_systab_hi = (u32)(system_table >> 32);
    info->efi_memdesc_size = (u32)*req->desc_size;
    info->efi_memdesc_version = req->desc_version ? *req->desc_version : 0;
    info->efi_memmap = (u32)*req->map;
    info->efi_memmap_hi = (u32)(*req->map >> 32);
    info->efi_memmap_size = (u32)*req->map_size;
    return EFI_SUCCESS;
}

efi_status_t efi_leave_boot_services(u64 system_table, u64 image_handle,
                                     const efi_memory_map_request* req, void* ctx,
                                     efi_exit_callback callback)
{
    efi_status_t status = efi_fetch_memory_map(system_table, req);
    if (efi_error(status))
        return status;

    status = callback(system_table, req, ctx);
    if (efi_error(status)) {
        free_pool(*req->map);
        return status;
    }

    status = efi_bs_call(efi_bs::ExitBootServices, image_handle, *req->map_key);
    if (status == EFI_INVALID_PARAMETER)
        status = leave_again(system_table, image_handle, req, ctx, callback);
    // A warning is no refusal: the boot services may be gone.
    if (!efi_error(status)) {
        firmware_boot_services_ended = 1;
        return status;
    }
    // Refused: the firmware takes its boot services back (its timer runs
    // again), so efi_main can still say so on its console and return
    // through Exit, and a boot manager can try its next entry.  The map
    // goes back with the rest.
    free_pool(*req->map);
    return status;
}

efi_status_t exit_boot(boot_params* params, u64 image_handle, u8 is64)
{
    u64 system_table = stub_system_table;

    // Size the extension record from a map of our own: it has to be
    // allocated before the final map is fetched.
    u64 map = 0, map_size = 0, desc_size = 0, buffer_size = 0;
    efi_memory_map_request sizing{&map, &map_size, &desc_size, nullptr, nullptr, &buffer_size};
    efi_status_t status = efi_fetch_memory_map(system_table, &sizing);
    if (efi_error(status))
        return status;
    u32 capacity = (u32)(buffer_size / desc_size);
    free_pool(map);

    u64 ext = 0, ext_size = 0;
    if (capacity > E820_TABLE_CAPACITY) {
        ext_size = (u64)(capacity - E820_TABLE_CAPACITY) * E820_ENTRY_SIZE + sizeof(setup_data);
        status = efi_bs_call(efi_bs::AllocatePool, EfiLoaderData, ext_size, efi_addr(&ext));
        if (efi_error(status))
            return status;
    }

    u64 key = 0;
    u32 version = 0;
    map = map_size = desc_size = buffer_size = 0;
    efi_memory_map_request final_map{&map, &map_size, &desc_size, &version, &key, &buffer_size};
    exit_boot_context ctx{params, &params->efi_info, is64};
    status = efi_leave_boot_services(system_table, image_handle, &final_map, &ctx, exit_boot_record);
    if (efi_error(status)) {
        if (ext)
            free_pool(ext);
        return status;
    }

    params->alt_mem_k = 0x8000;
    status = efi_map_to_e820(params, ext, ext_size);
    if (efi_error(status))
        exit_boot_stop(status);
    return status;
}

u32 efi_memory_type_to_e820(u32 efi_type, u64 attribute)
{
    switch (efi_type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
        if (soft_reserve_on() && (attribute & EFI_MEMORY_SP))
            return E820_TYPE_SOFT_RESERVED;
        return E820_TYPE_RAM;
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
        return E820_TYPE_RESERVED;
    case EfiUnusableMemory:
        return E820_TYPE_UNUSABLE;
    case EfiACPIReclaimMemory:
        return E820_TYPE_ACPI;
    case EfiACPIMemoryNVS:
        return E820_TYPE_NVS;
    case EfiPersistentMemory:
        return E820_TYPE_PMEM;
    default:
        return 0;
    }
}

efi_status_t efi_map_to_e820(boot_params* params, u64 ext, u64 ext_size)
{
    const efi_info* info = &params->efi_info;
    u64 desc_size = info->efi_memdesc_size;
    if (desc_size < sizeof(efi_memory_desc_t))
        return EFI_INVALID_PARAMETER;
    u64 count = info->efi_memmap_size / desc_size;
    u64 map = ((u64)info->efi_memmap_hi << 32) | info->efi_memmap;
    const u8* descs = phys_at<const u8>(map, count * desc_size);
    setup_data* ext_record = ext ? phys_at<setup_data>(ext, ext_size) : nullptr;
    if (!descs)
        return EFI_INVALID_PARAMETER;

    boot_e820_entry* out = params->e820_table;
    boot_e820_entry* prev = nullptr;
    u32 entries = 0;
    for (u64 i = 0; i < count; i++) {
        auto* d = reinterpret_cast<const efi_memory_desc_t*>(descs + i * desc_size);
        u32 type = efi_memory_type_to_e820(d->type, d->attribute);
        if (!type)
            continue;
        u64 size = d->num_pages * EFI_PAGE_SIZE;

        // Only the last entry written is looked at, wherever it lies.
        if (prev && prev->type == type && prev->addr + prev->size == d->phys_addr) {
            prev->size += size;
            continue;
        }
        if (entries == E820_TABLE_CAPACITY) {
            if (!ext_record || ext_size < (count - i) * E820_ENTRY_SIZE + sizeof(setup_data))
                return EFI_BUFFER_TOO_SMALL;
            out = reinterpret_cast<boot_e820_entry*>(ext_record->data);
        }
        out->addr = d->phys_addr;
        out->size = size;
        out->type = type;
        prev = out++;
        entries++;
    }

    if (entries > E820_TABLE_CAPACITY) {
        ext_record->next = 0;
        ext_record->type = SETUP_DATA_E820_EXT;
        ext_record->len = (entries - E820_TABLE_CAPACITY) * E820_ENTRY_SIZE;
        if (!append_setup_data(params, ext))
            return EFI_INVALID_PARAMETER;
        entries = E820_TABLE_CAPACITY;
    }
    params->e820_entries = (u8)entries;
    return EFI_SUCCESS;
}
