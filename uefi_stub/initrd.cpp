#include "uefi_stub/initrd.h"

#include "decompressor/string.h"
#include "uefi_stub/alloc.h"
#include "uefi_stub/console.h"
#include "uefi_stub/loaded_image.h"
#include "uefi_stub/options.h"
#include "uefi_stub/phys.h"
#include "uefi_stub/text/option_files.h"

namespace {

constexpr u64 FILES_ALIGN = 0x1000;

// A UINTN the firmware writes through a pointer: 4 bytes on 32-bit
// firmware, so the variable starts out zero-extended and is read back at
// the firmware's width.
u64 read_uintn(const u64& v) { return stub_firmware_config->is64 ? v : (u32)v; }

efi_status_t file_call(u64 handle, firmware_slot slot, u64 a1 = 0, u64 a2 = 0, u64 a3 = 0, u64 a4 = 0)
{
    return efi_call_slot(handle, slot, handle, a1, a2, a3, a4);
}

// Everything one call holds, so that every failure gives it all back.
struct load_state {
    u64 system_table;
    u64 list = 0;       // pool: loaded_file_entry[count]
    u64 count = 0;
    u64 open_from = 0;  // entries open_from .. open_to-1 hold open handles
    u64 open_to = 0;
    u64 root = 0;       // the volume's root directory, while open
    u64 pages = 0, pages_size = 0;

    loaded_file_entry* files() { return phys_at<loaded_file_entry>(list, count * sizeof(loaded_file_entry)); }
};

// An empty name holds no handle.
void close_file(u64 handle)
{
    if (handle)
        firmware_file_close(handle);
}

void close_root(load_state* s)
{
    if (s->root)
        firmware_file_close(s->root);
    s->root = 0;
}

// Closes what is open, frees what is held, and leaves `status` with both
// outputs 0: every failure ends here, and so does a set of empty files.
efi_status_t give_back(load_state* s, efi_status_t status, u64* addr, u64* size)
{
    for (u64 i = s->open_from; i < s->open_to; i++)
        close_file(s->files()[i].handle);
    close_root(s);
    if (s->pages)
        efi_free_pages(s->pages_size, s->pages);
    if (s->list)
        efi_bs_call(efi_bs::FreePool, s->list);
    *addr = 0;
    *size = 0;
    return status;
}

void print_open_failure(u64 system_table, const u16* name)
{
    efi_print_ascii(system_table, "Failed to open file: ");
    efi_output_string(system_table, efi_addr(name));
    efi_print_ascii(system_table, "\n");
}

// The root directory of the volume the image was loaded from.
efi_status_t open_volume(u64 system_table, u64 loaded_image, u64* root)
{
    u64 device = firmware_read_slot(loaded_image, efi_loaded_image::DeviceHandle);
    u64 fs = 0;
    efi_status_t status = efi_bs_call(efi_bs::HandleProtocol, device, efi_addr(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID),
                                      efi_addr(&fs));
    if (efi_error(status)) {
        efi_print_ascii(system_table, "Failed to handle fs_proto\n");
        return status;
    }
    u64 handle = 0;
    status = efi_call_slot(fs, efi_sfs::OpenVolume, fs, efi_addr(&handle));
    if (efi_error(status)) {
        efi_print_ascii(system_table, "Failed to open volume\n");
        return status;
    }
    *root = handle;
    return EFI_SUCCESS;
}

// The file's information record: its size, and whether it is a directory.
efi_status_t file_info(u64 system_table, u64 handle, u64* file_size, u64* attribute)
{
    u64 wanted = 0;
    efi_status_t status = file_call(handle, efi_file::GetInfo, efi_addr(&EFI_FILE_INFO_GUID), efi_addr(&wanted), 0);
    if (status != EFI_BUFFER_TOO_SMALL) {
        efi_print_ascii(system_table, "Failed to get file info size\n");
        // A size question cannot succeed without a buffer: going on as if
        // there were no file would boot without the initrd.
        return status == EFI_SUCCESS ? EFI_PROTOCOL_ERROR : status;
    }
    for (;;) {
        wanted = read_uintn(wanted);
        // Never smaller than the fixed part, whatever the firmware asked
        // for: the size and attributes are read from it.
        u64 bytes = wanted < sizeof(efi_file_info_head) ? sizeof(efi_file_info_head) : wanted;
        u64 buffer = 0;
        status = efi_bs_call(efi_bs::AllocatePool, EfiLoaderData, bytes, efi_addr(&buffer));
        if (efi_error(status)) {
            efi_print_ascii(system_table, "Failed to alloc mem for file info\n");
            return status;
        }
        u64 got = bytes;
        status = file_call(handle, efi_file::GetInfo, efi_addr(&EFI_FILE_INFO_GUID), efi_addr(&got), buffer);
        got = read_uintn(got);
        if (status == EFI_BUFFER_TOO_SMALL) {
            efi_bs_call(efi_bs::FreePool, buffer);
            // Only a growing request can end; the same answer again would
            // go round for ever.
            if (got <= bytes) {
                efi_print_ascii(system_table, "Failed to get initrd info\n");
                return EFI_PROTOCOL_ERROR;
            }
            wanted = got;
            continue;
        }
        if (!efi_error(status) && got < sizeof(efi_file_info_head))
            status = EFI_PROTOCOL_ERROR;
        if (!efi_error(status)) {
            const efi_file_info_head* info = phys_at<efi_file_info_head>(buffer);
            *file_size = info->file_size;
            *attribute = info->attribute;
        }
        efi_bs_call(efi_bs::FreePool, buffer);
        if (efi_error(status))
            efi_print_ascii(system_table, "Failed to get initrd info\n");
        return status;
    }
}

// Reads `size` bytes of the file into memory at `dest`, in chunks of at
// most file_read_chunk_size.
efi_status_t read_file(u64 system_table, u64 handle, u64 size, u64 dest)
{
    u64 remaining = size;
    while (remaining) {
        u64 chunk = remaining < file_read_chunk_size ? remaining : file_read_chunk_size;
        u64 got = chunk;
        efi_status_t status = file_call(handle, efi_file::Read, efi_addr(&got), dest);
        got = read_uintn(got);
        // Nothing before the end would never finish; more than asked has
        // gone past what this file may fill.
        if (!efi_error(status) && (got == 0 || got > chunk))
            status = got == 0 ? EFI_DEVICE_ERROR : EFI_PROTOCOL_ERROR;
        if (efi_error(status)) {
            efi_print_ascii(system_table, "EFI stub: ERROR: Failed to read file\n");
            return status;
        }
        dest += got;
        remaining -= got;
    }
    return EFI_SUCCESS;
}

}  // namespace

efi_status_t firmware_file_close(u64 handle) { return file_call(handle, efi_file::Close); }

efi_status_t efi_load_option_files(u64 system_table, u64 loaded_image, u64 cmdline, const char* option,
                                   u64 max_addr, u64* addr, u64* size)
{
    if (!addr || !size)
        return EFI_INVALID_PARAMETER;
    *addr = 0;
    *size = 0;
    if (!cmdline)
        return EFI_SUCCESS;
    const char* line = phys_at<const char>(cmdline, 1);
    load_state s{system_table};
    s.count = option_files_count(line, option);
    if (s.count == 0)
        return EFI_SUCCESS;

    efi_status_t status =
        efi_bs_call(efi_bs::AllocatePool, EfiLoaderData, s.count * sizeof(loaded_file_entry), efi_addr(&s.list));
    if (efi_error(status)) {
        efi_print_ascii(system_table, "EFI stub: ERROR: Failed to alloc mem for file handle list\n");
        s.list = 0;
        return give_back(&s, status, addr, size);
    }

    u64 total = 0;
    const char* cursor = line;
    for (u64 i = 0; i < s.count; i++) {
        option_file_name f;
        // The counting pass saw exactly as many with the same scanner.
        option_file_next(cursor, option, &f);
        cursor = f.next;
        u16 name[OPTION_FILE_NAME_MAX + 1];
        option_file_name_utf16(f, name);

        // "initrd=" with nothing behind it (at the end of the line, or
        // before a space) names no file: it loads nothing and the boot goes
        // on.  It is not opened: firmware refuses the empty path.
        if (f.length == 0) {
            s.files()[i] = loaded_file_entry{0, 0};
            s.open_to = i + 1;
            continue;
        }
        if (!s.root) {
            status = open_volume(system_table, loaded_image, &s.root);
            if (efi_error(status))
                return give_back(&s, status, addr, size);
        }
        u64 handle = 0;
        status = file_call(s.root, efi_file::Open, efi_addr(&handle), efi_addr(name), EFI_FILE_MODE_READ, 0);
        if (efi_error(status)) {
            print_open_failure(system_table, name);
            return give_back(&s, status, addr, size);
        }
        s.files()[i] = loaded_file_entry{handle, 0};
        s.open_to = i + 1;

        u64 file_size = 0, attribute = 0;
        status = file_info(system_table, handle, &file_size, &attribute);
        if (efi_error(status))
            return give_back(&s, status, addr, size);
        // A directory opens like a file, but its reads hand out directory
        // entries and need not ever end.
        if (attribute & EFI_FILE_DIRECTORY) {
            print_open_failure(system_table, name);
            return give_back(&s, EFI_UNSUPPORTED, addr, size);
        }
        // The buffer must hold the total and round up to whole pages.
        if (file_size > ~0ull - (EFI_PAGE_SIZE - 1) - total) {
            efi_print_ascii(system_table, "EFI stub: ERROR: Failed to alloc highmem for files\n");
            return give_back(&s, EFI_OUT_OF_RESOURCES, addr, size);
        }
        s.files()[i].size = file_size;
        total += file_size;
    }
    close_root(&s);

    if (total == 0)
        return give_back(&s, EFI_SUCCESS, addr, size);

    u64 buffer = 0;
    status = efi_alloc_highest_below(system_table, total, FILES_ALIGN, &buffer, max_addr);
    if (efi_error(status)) {
        efi_print_ascii(system_table, "EFI stub: ERROR: Failed to alloc highmem for files\n");
        return give_back(&s, status, addr, size);
    }
    s.pages = buffer;
    s.pages_size = total;
    if (buffer > max_addr || total - 1 > max_addr - buffer) {
        efi_print_ascii(system_table, "EFI stub: ERROR: We've run out of free low memory\n");
        return give_back(&s, EFI_INVALID_PARAMETER, addr, size);
    }

    u64 dest = buffer;
    for (u64 j = 0; j < s.count; j++) {
        loaded_file_entry entry = s.files()[j];
        status = read_file(system_table, entry.handle, entry.size, dest);
        if (efi_error(status))
            return give_back(&s, status, addr, size);
        close_file(entry.handle);
        s.open_from = j + 1;
        dest += entry.size;
    }

    efi_bs_call(efi_bs::FreePool, s.list);
    *addr = buffer;
    *size = total;
    return EFI_SUCCESS;
}
