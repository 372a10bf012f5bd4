// The firmware memory map, leaving the boot services, and the hand-over of
// the final map to the kernel (as the firmware's descriptors in efi_info
// and as E820 entries).
#pragma once

#include "records/boot_params.h"
#include "records/efi.h"

// Where efi_fetch_memory_map returns what it fetched; every field points at
// a variable of the caller.
struct efi_memory_map_request {
    u64* map;           // address of the map buffer
    u64* map_size;      // bytes of descriptors
    u64* desc_size;     // bytes per descriptor, as the firmware reports it
    u32* desc_version;  // may be null
    u64* map_key;       // may be null
    u64* buffer_size;   // bytes actually allocated for the buffer
};

// Firmware answers that keep asking for a bigger buffer are not followed
// for ever.
constexpr unsigned MEMORY_MAP_MAX_TRIES = 16;

// Allocates a pool buffer and fills it with the map, leaving room for at
// least 8 more descriptors.  On success the caller owns the buffer (FreePool).
// A descriptor size below the descriptor record, or a map larger than the
// buffer, is refused with EFI_INVALID_PARAMETER.
efi_status_t efi_fetch_memory_map(u64 system_table, const efi_memory_map_request* req);

struct exit_boot_context {
    boot_params* params;
    efi_info* info;
    u8 is64;
};

// Runs after the final map is fetched and before ExitBootServices, and
// again after a re-fetch.
typedef efi_status_t (*efi_exit_callback)(u64 system_table, const efi_memory_map_request* req,
                                          void* ctx);

// The exit callback of exit_boot: describes the final map in efi_info.
efi_status_t exit_boot_record(u64 system_table, const efi_memory_map_request* req, void* ctx);

// Fetches the final map, runs the callback and ends the boot services, with
// one retry when the map key has gone stale.  `req` needs all six fields.
// Only a successful exit ends the firmware: every failure, the retry's
// included, comes back with the map buffer given back and the firmware
// still there to report it and return to.
efi_status_t efi_leave_boot_services(u64 system_table, u64 image_handle,
                                     const efi_memory_map_request* req, void* ctx,
                                     efi_exit_callback callback);

// The whole exit: extension record, final map, ExitBootServices, E820
// conversion.  Failures while the boot services are still there (every
// refused ExitBootServices among them) come back as a status with nothing
// left allocated; a failure once ExitBootServices has succeeded is reported
// on the serial console and stops the machine.
efi_status_t exit_boot(boot_params* params, u64 image_handle, u8 is64);

// Converts the map that efi_info describes into e820_table and, beyond 128
// entries, the extension record at `ext` (0 = none) of `ext_size` bytes.
efi_status_t efi_map_to_e820(boot_params* params, u64 ext, u64 ext_size);

// E820 type of a UEFI memory type; 0 = no entry.
u32 efi_memory_type_to_e820(u32 efi_type, u64 attribute);
