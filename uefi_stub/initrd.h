// Loading the files that "initrd=" options name, from the volume the image
// itself was loaded from, back to back into one buffer of firmware pages.
#pragma once

#include "records/efi.h"
#include "uefi_stub/firmware.h"

constexpr efi_guid_t EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    efi_guid(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
constexpr efi_guid_t EFI_FILE_INFO_GUID =
    efi_guid(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);

// Statuses the loader returns when the firmware breaks its own rules: a
// size question answered with success, a Read that brings more than asked,
// an information record too short to hold the size.  A Read that brings
// nothing before the file's end is a device error.
constexpr efi_status_t EFI_PROTOCOL_ERROR = EFI_ERROR_BIT | 34;

constexpr u64 EFI_FILE_MODE_READ = 1;
constexpr u64 EFI_FILE_DIRECTORY = 0x10;

namespace efi_sfs {  // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL
constexpr firmware_slot OpenVolume{0x08, 0x08};
}
namespace efi_file {  // EFI_FILE_PROTOCOL: a u64 revision, then members
constexpr firmware_slot Open{0x08, 0x08};
constexpr firmware_slot Close{0x10, 0x0c};
constexpr firmware_slot Read{0x20, 0x14};
constexpr firmware_slot GetInfo{0x40, 0x24};
}  // namespace efi_file

// EFI_FILE_INFO up to the file name: what must have arrived before its
// size and attributes can be read.
struct BOOT_PACKED efi_file_info_head {
    u64 size;
    u64 file_size;
    u64 physical_size;
    u8 create_time[16];
    u8 last_access_time[16];
    u8 modification_time[16];
    u64 attribute;
};
static_assert(sizeof(efi_file_info_head) == 0x50);
static_assert(offsetof(efi_file_info_head, file_size) == 0x08);
static_assert(offsetof(efi_file_info_head, attribute) == 0x48);

// One entry of the file list.
struct BOOT_PACKED loaded_file_entry {
    u64 handle;
    u64 size;
};
static_assert(sizeof(loaded_file_entry) == 16);

// Finds every `option` (the caller passes "initrd=") in the NUL-terminated
// command line at `cmdline`, opens the named files on the loaded image's
// own volume and reads them, in command-line order and without gaps, into
// one 4 KiB-aligned allocation that ends at or below `max_addr`.  On
// success `addr` and `size` get the buffer and the exact total (0 and 0
// when no file is named or all are empty); on failure both read 0, a line
// says what failed, and every handle and buffer is given back.
efi_status_t efi_load_option_files(u64 system_table, u64 loaded_image, u64 cmdline, const char* option,
                                   u64 max_addr, u64* addr, u64* size);

// Close on a firmware file handle.
efi_status_t firmware_file_close(u64 handle);
